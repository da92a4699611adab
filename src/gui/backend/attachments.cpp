/*
 * Starts downloads of received attachments and clears away the files of deleted messages. Both
 * paths go through the shared FilesState, which decides whether a download may begin and forgets
 * local copies, and both ask the interface to repaint after changing it. The removal works from
 * the stored rows of the conversation, so it needs them still to hold the original body with its
 * file reference.
 */
#include "gui/backend/attachments.h"

#include <utility>

#include "core/session/file_transfer.h"
#include "core/store/store.h"
#include "core/wire/forward.h"
#include "core/wire/local_copy.h"
#include "core/wire/node_errors.h"
#include "gui/backend/files.h"
#include "gui/backend/files_state.h"

namespace ravik::backend {

void ensure_file_downloaded(asio::any_io_executor tasks, session::SessionPtr session, wire::FileRef file) {
  if (wire::local_file_path(session->files_dir, file)) return;
  FilesState& files = files_state();
  // A download that runs, or a blob the node no longer has, is not asked for again.
  if (!files.begin_download(file.blob_id, file.size)) return;
  files.repaint_ui();
  // Bound first because the same statement moves the session pointer into the task that will run
  // on this session's own task set.
  session::Session& owner = *session;
  (void)owner.tasks.spawn(tasks, download_task(std::move(session), std::move(file)));
}

std::optional<wire::FileRef> displayed_file_ref(std::string_view display_text) {
  return wire::body_file_ref(without_own_prefix(display_text));
}

asio::awaitable<void> remove_deleted_attachments(session::SessionPtr session, common::Uuid conversation_id,
                                                 std::vector<DeletionItem> deletions) {
  // Without deletions there is no reason to read the whole conversation from the store.
  if (deletions.empty()) co_return;
  auto reading = store::conversation_messages(*session->store, conversation_id.to_string());
  auto rows = co_await std::move(reading);
  if (!rows.has_value()) co_return;
  for (const store::HistoryRow& row : *rows) {
    const std::optional<Uuid> sender = common::parse_uuid(row.sender_user_id);
    // A row whose sender is no UUID cannot be compared with a deletion, so it is passed over.
    if (!sender) continue;
    bool deleted = false;
    // Only the author's own deletion counts: anyone may name any message id.
    for (const DeletionItem& d : deletions) deleted = deleted || (d.message_id == row.id && d.sender_id == *sender);
    if (!deleted) continue;
    std::optional<wire::FileRef> file = wire::body_file_ref(row.text);
    if (!file) continue;
    if (*sender == session->user_id) {
      auto deleting = session::delete_blob(session, file->blob_id);
      auto removed = co_await std::move(deleting);
      if (!removed.has_value() && !wire::is_http_status(removed.error(), 404)) continue;
    }
    // The result is dropped, so the state below forgets the copy even when the removal failed.
    auto removing = session::remove_local_file(session, *file);
    (void)co_await std::move(removing);
    files_state().forget_local_copy(file->blob_id);
    files_state().repaint_ui();
  }
}

}  // namespace ravik::backend
