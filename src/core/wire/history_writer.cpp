/*
 * Walks the stored conversations one by one and gathers their rows, fresh uploads and times into
 * one raw document. Each step is awaited before the next starts, so uploads never overlap. A store
 * error ends the work without a document, even after files were uploaded.
 */
#include "core/wire/history_writer.h"

#include <fmt/format.h>

#include <cstdio>

#include "common/text.h"
#include "common/uuid.h"
#include "core/wire/forward.h"
#include "core/wire/history_document.h"
#include "core/wire/local_copy.h"
#include "core/wire/node_errors.h"

namespace ravik::wire {

AsyncResult<WrittenHistory> write_raw_history(std::shared_ptr<HistoryStore> store,
                                              std::shared_ptr<HistoryUploader> uploader, HistoryWriterInput input) {
  std::vector<RawConv> convs;
  std::vector<HistoryFile> files;
  std::size_t sent = 0;

  CO_TRY(auto stored, co_await store->conversations());
  for (const auto& [id_text, peer] : stored) {
    const auto id = common::parse_uuid(id_text);
    if (!id) continue;
    auto reading = store->messages(id_text);
    CO_TRY(auto rows, co_await std::move(reading));
    RawConv conv{*id, history_rows_without_blocked(rows, input.blocked, input.own_user_id), {}};
    // Leaving here, before the uploads, means no file is sent for a conversation that is not
    // written.
    if (conv.messages.empty()) continue;

    UuidSet handled;
    for (const auto& row : conv.messages) {
      const auto file = body_file_ref(row.text);
      if (!file || handled.contains(file->blob_id)) continue;
      const auto path = local_file_path(input.files_dir, *file);
      if (!path) continue;
      // Marked only once a local copy is found, so a later row with the same blob id still gets
      // its chance, but before the upload, so a failed one is not retried in this conversation.
      handled.insert(file->blob_id);
      auto uploading = uploader->upload_copy(*path, file->name, file->mime);
      auto copy = co_await std::move(uploading);
      if (!copy) {
        // The name is a peer's and the error may carry a node's body: neither may start a line.
        std::fputs(fmt::format("[history] файл {} не выложен для нового устройства: {}\n",
                               common::escape_for_log(file->name), common::escape_for_log(error_text(copy.error())))
                       .c_str(),
                   stderr);
        continue;
      }
      files.push_back(HistoryFile{file->blob_id, std::move(*copy)});
    }

    auto timing = store->message_times(id_text);
    CO_TRY(auto times, co_await std::move(timing));
    // Times come for every sender, so created_at can hold ids whose rows were filtered out.
    for (auto& [message_id, time] : times) conv.created_at[message_id] = std::move(time);
    sent += conv.messages.size();
    convs.push_back(std::move(conv));
  }
  co_return WrittenHistory{raw_history_json(convs, files), sent};
}

}  // namespace ravik::wire
