// The history document: written from this device's store for another device of the account,
// and read back into the store on the receiving device.
#include <iostream>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/text.h"
#include "core/session/file_transfer.h"
#include "core/session/history.h"
#include "core/store/store.h"
#include "core/wire/forward.h"
#include "core/wire/history_document.h"
#include "core/wire/history_writer.h"
#include "core/wire/local_copy.h"
#include "core/wire/node_errors.h"
#include "gui/backend/files_state.h"
#include "gui/backend/history_transfer.h"

namespace ravik::backend {

namespace {

using session::SessionPtr;

// Rows of an imported history written per transaction. The document is held whole anyway, so a
// batch costs no memory of its own; each commit costs a sync to disk, and a batch keeps other
// writers of the store waiting for only a few milliseconds.
constexpr std::size_t kImportBatchRows = 5000;

class SessionHistoryStore final : public wire::HistoryStore {
 public:
  explicit SessionHistoryStore(SessionPtr session) : session_(std::move(session)) {}

  AsyncResult<std::vector<std::pair<std::string, std::string>>> conversations() override {
    auto listing = store::conversations(*session_->store);
    CO_TRY(std::vector<store::ConversationRow> rows, co_await std::move(listing));
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(rows.size());
    for (auto& row : rows) out.emplace_back(std::move(row.id), std::move(row.peer_username));
    co_return out;
  }
  AsyncResult<std::vector<wire::StoredHistoryRow>> messages(std::string conversation_id) override {
    auto reading = store::conversation_messages(*session_->store, std::move(conversation_id));
    CO_TRY(std::vector<store::HistoryRow> rows, co_await std::move(reading));
    std::vector<wire::StoredHistoryRow> out;
    out.reserve(rows.size());
    for (auto& row : rows) out.push_back(wire::StoredHistoryRow{row.id, std::move(row.sender_user_id), std::move(row.text)});
    co_return out;
  }
  AsyncResult<std::vector<std::pair<std::int64_t, std::string>>> message_times(std::string conversation_id) override {
    auto reading = store::message_times(*session_->store, std::move(conversation_id));
    CO_TRY(std::vector<store::TimeRow> rows, co_await std::move(reading));
    std::vector<std::pair<std::int64_t, std::string>> out;
    out.reserve(rows.size());
    for (auto& row : rows) out.emplace_back(row.id, std::move(row.created_at));
    co_return out;
  }

 private:
  SessionPtr session_;
};

// Each copy is a blob of its own that only the receiving device may read; its progress is
// shown nowhere.
class CopyUploader final : public wire::HistoryUploader {
 public:
  CopyUploader(SessionPtr session, Uuid for_device) : session_(std::move(session)), for_device_(for_device) {}
  AsyncResult<wire::FileRef> upload_copy(std::filesystem::path path, std::string name, std::string mime) override {
    return session::upload_blob(session_, std::move(path), std::move(name), std::move(mime), std::nullopt,
                                net::BlobForDevice{for_device_}, std::make_shared<wire::TransferProgress>());
  }

 private:
  SessionPtr session_;
  Uuid for_device_;
};

// The references that the document's messages make to each blob id; the first one counts.
std::unordered_map<Uuid, wire::FileRef, wire::UuidHash> referenced_files(const std::vector<wire::RawConv>& convs) {
  std::unordered_map<Uuid, wire::FileRef, wire::UuidHash> out;
  for (const auto& conv : convs) {
    for (const auto& row : conv.messages) {
      if (auto file = wire::body_file_ref(row.text)) out.try_emplace(file->blob_id, std::move(*file));
    }
  }
  return out;
}

// The copy is downloaded and becomes the local copy of the reference the messages carry, so
// that they find it like a file received live. Failures are only logged.
asio::awaitable<void> import_files(SessionPtr session, const wire::HistoryDocument& doc) {
  const auto references = referenced_files(doc.conversations);
  for (const wire::HistoryFile& file : doc.files) {
    auto ref = references.find(file.blob_id);
    // No message points at it: nothing would ever find the file.
    if (ref == references.end()) continue;
    if (wire::local_file_path(session->files_dir, ref->second)) continue;
    auto fetching = session::fetch_file(session, file.copy);
    auto fetched = co_await std::move(fetching);
    if (!fetched.has_value()) {
      std::cerr << "[history] копия файла " << common::escape_for_log(file.copy.name)
                << " не получена: " << common::escape_for_log(wire::error_text(fetched.error())) << '\n';
      continue;
    }
    auto adopting = session::adopt_local_copy(session, file.copy, ref->second);
    (void)co_await std::move(adopting);
    // The window may have learnt before that the messages' file is not here.
    files_state().forget_local_copy(ref->second.blob_id);
    files_state().repaint_ui();
  }
}

}  // namespace

AsyncResult<HistoryDocumentBytes> build_history_document(SessionPtr session, Uuid for_device) {
  auto taking_blocked = session::blocked_user_ids(session);
  session::UserIdSet blocked = co_await std::move(taking_blocked);
  wire::HistoryWriterInput input;
  input.own_user_id = session->user_id;
  input.blocked = std::move(blocked);
  input.files_dir = session->files_dir;
  auto writing = wire::write_raw_history(std::make_shared<SessionHistoryStore>(session),
                                         std::make_shared<CopyUploader>(session, for_device), std::move(input));
  CO_TRY(wire::WrittenHistory written, co_await std::move(writing));
  co_return HistoryDocumentBytes{std::move(written.document), written.sent};
}

namespace {

// Writes the batch in one transaction. When a write fails, the rows before it are still written
// (in a transaction of their own) before the error is returned: what was stored stays stored,
// and an import run again skips it.
AsyncResult<void> write_import_batch(SessionPtr session, store::WriteBatch batch) {
  auto inserting = store::write_batch(*session->store, batch);
  Result<void> written = co_await std::move(inserting);
  if (written.has_value()) co_return written;
  const store::FailedWrite* failed = written.error().find<store::FailedWrite>();
  if (failed == nullptr || failed->index == 0) co_return written;
  store::WriteBatch before;
  const auto& writes = batch.writes();
  for (std::size_t i = 0; i < failed->index && i < writes.size(); ++i) {
    if (const auto* m = std::get_if<store::WriteBatch::Message>(&writes[i])) {
      before.insert_message(m->conversation_id, m->id, m->sender_user_id, m->text, m->created_at);
    }
  }
  auto keeping = store::write_batch(*session->store, std::move(before));
  Result<void> kept = co_await std::move(keeping);
  if (!kept.has_value()) co_return kept;
  co_return written;
}

// The ids of the conversation's stored rows: a message shown but never stored is not among them,
// so the import stores it.
AsyncResult<std::set<std::int64_t>> stored_ids(SessionPtr session, Uuid conversation_id) {
  auto reading = store::conversation_messages(*session->store, conversation_id.to_string());
  CO_TRY(std::vector<store::HistoryRow> rows, co_await std::move(reading));
  std::set<std::int64_t> out;
  for (const auto& row : rows) out.insert(row.id);
  co_return out;
}

// Messages shown without a row, now stored by the import, are no longer held beside the rows.
void forget_unstored(session::Session& session, const Uuid& conversation_id, const std::set<std::int64_t>& stored) {
  std::lock_guard lock(session.fetch_retries_mutex);
  auto it = session.unstored_messages.find(conversation_id);
  if (it == session.unstored_messages.end()) return;
  std::erase_if(it->second, [&](const session::FetchedMessage& m) { return stored.contains(m.id); });
  if (it->second.empty()) session.unstored_messages.erase(it);
}

}  // namespace

AsyncResult<std::size_t> import_history(SessionPtr session, std::string document) {
  CO_TRY(wire::HistoryDocument doc, wire::read_history_document(document, session->user_id));
  auto listing = session::local_conversations(session);
  CO_TRY(std::vector<session::LocalConversation> local, co_await std::move(listing));
  std::unordered_set<Uuid, wire::UuidHash> held;
  for (const auto& c : local) held.insert(c.id);

  std::size_t imported = 0;
  // Rows go in batches, each one transaction: a commit per row would cost a sync to disk each.
  store::WriteBatch batch;
  for (const wire::RawConv& conv : doc.conversations) {
    if (!held.contains(conv.id)) continue;
    auto loading = stored_ids(session, conv.id);
    CO_TRY(std::set<std::int64_t> present, co_await std::move(loading));
    for (const wire::HistoryRow& row : conv.messages) {
      // A row listed twice in the document is stored and counted once.
      if (!present.insert(row.message_id).second) continue;
      std::optional<std::string> created_at;
      if (auto t = conv.created_at.find(row.message_id); t != conv.created_at.end()) created_at = t->second;
      batch.insert_message(conv.id.to_string(), row.message_id, row.sender.to_string(), row.text,
                           std::move(created_at));
      if (row.message_id > 0) ++imported;
      if (batch.size() >= kImportBatchRows) {
        auto inserting = write_import_batch(session, std::exchange(batch, {}));
        CO_TRYV(co_await std::move(inserting));
      }
    }
    // Written before the conversation's shown-only messages are let go.
    auto inserting = write_import_batch(session, std::exchange(batch, {}));
    CO_TRYV(co_await std::move(inserting));
    forget_unstored(*session, conv.id, present);
  }
  auto copying = import_files(session, doc);
  co_await std::move(copying);
  co_return imported;
}

}  // namespace ravik::backend
