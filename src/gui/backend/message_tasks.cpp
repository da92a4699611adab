#include "gui/backend/message_tasks.h"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "base/executor.h"
#include "common/link_preview.h"
#include "core/session/file_transfer.h"
#include "core/session/history.h"
#include "core/wire/file_ref.h"
#include "core/wire/forward.h"
#include "core/wire/local_copy.h"
#include "gui/backend/sent_callback.h"
#include "i18n/i18n.h"

namespace ravik::backend {

namespace {

bool local_previews_allowed() {
  const char* value = std::getenv("RAVIK_PREVIEW_ALLOW_LOCAL");
  return value != nullptr && std::string_view(value) == "1";
}

// The name of the forwarded message's author: as shown, else the display name among the source
// conversation's members, else a neutral word.
asio::awaitable<std::string> author_name(session::SessionPtr session, const ForwardRequest& request) {
  if (!request.sender_name.empty()) co_return request.sender_name;
  if (request.sender_id) {
    auto naming = session::member_display_names(session, request.source_conversation_id);
    auto names = co_await std::move(naming);
    if (names) {
      auto found = names->find(*request.sender_id);
      if (found != names->end() && !found->second.empty()) co_return found->second;
    }
  }
  co_return std::string(i18n::tr("gui-backend-spawn-backend-11"));
}

// A copy of the plaintext under the new blob id, recorded under the new key; the old copy stays
// for the message it came with.
Result<void> keep_forwarded_copy(const std::filesystem::path& dir, const std::filesystem::path& source,
                                 const wire::FileRef& fresh) {
  auto key = wire::file_key_bytes(fresh);
  if (!key) return fail(session::blob_transfer_error(session::BlobTransferError::Kind::Corrupt));
  const std::filesystem::path staged = dir / session::part_path(fresh.blob_id);
  std::error_code ec;
  std::filesystem::copy_file(source, staged, std::filesystem::copy_options::overwrite_existing, ec);
  if (!ec) {
    std::filesystem::permissions(staged, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 ec);
  }
  if (ec) {
    std::filesystem::remove(staged, ec);
    return fail(ec.message());
  }
  auto installed = wire::install_local_copy(dir, staged, fresh.blob_id, *key);
  if (installed.has_value() && *installed) return {};
  std::filesystem::remove(staged, ec);
  if (!installed.has_value()) return std::unexpected(std::move(installed).error());
  // A fresh blob id that already holds another key's copy: that copy stays, and so does the sent
  // blob, which opens for everyone else.
  return {};
}

// The attachment sent again: a new blob with a new key from the local copy, the sender keeping a
// copy under the new id. The new reference's JSON.
AsyncResult<std::string> upload_again(session::SessionPtr session, const wire::FileRef& old, common::Uuid target) {
  std::optional<std::filesystem::path> local = wire::local_file_path(session->files_dir, old);
  if (!local) co_return fail(std::string(i18n::tr("core-forward-message-1")));
  auto uploading = session::upload_blob(session, *local, old.name, old.mime, wire::thumb_bytes(old),
                                        net::BlobForConversation{target}, std::make_shared<wire::TransferProgress>());
  CO_TRY(wire::FileRef fresh, co_await std::move(uploading));
  fresh.name = old.name;
  fresh.mime = old.mime;
  fresh.size = old.size;
  fresh.thumb = old.thumb;
  auto keeping = run_blocking(session->file_pool, [dir = session->files_dir, source = *local, fresh] {
    return keep_forwarded_copy(dir, source, fresh);
  });
  CO_TRYV(co_await std::move(keeping));
  co_return wire::file_ref_json(fresh);
}

AsyncResult<std::pair<std::int64_t, std::string>> forward(session::SessionPtr session, ForwardRequest request) {
  wire::Forwarded body;
  // Forwards are never nested: a forward passes on its first author and body.
  if (auto inner = wire::parse_forwarded(request.body)) {
    body = std::move(*inner);
  } else {
    auto naming = author_name(session, request);
    std::string from = co_await std::move(naming);
    body = wire::forwarded(std::move(from), request.body);
  }
  if (auto file = wire::parse_file_ref(body.inner)) {
    auto uploading = upload_again(session, *file, request.target_conversation_id);
    CO_TRY(std::string inner, co_await std::move(uploading));
    body.inner = std::move(inner);
  }
  std::string text = wire::forwarded_json(body);
  auto sending = session::send_message(session, request.target_conversation_id, text);
  CO_TRY(session::SentMessage sent, co_await std::move(sending));
  co_return std::pair{sent.id, std::move(text)};
}

}  // namespace

asio::awaitable<void> link_preview_task(session::SessionPtr session, EmitPair out, common::Uuid conversation_id,
                                        std::int64_t message_id, std::string text, net::PreviewFetchOptions options) {
  std::optional<std::string_view> link = common::find_link(text);
  if (!link) co_return;
  auto fetching = net::fetch_preview(std::string(*link), local_previews_allowed(), std::move(options));
  Result<common::Preview> preview = co_await std::move(fetching);
  if (!preview.has_value()) co_return;
  const std::string body = common::preview_json(common::preview_message(*preview, message_id));
  auto sending = session::send_message(session, conversation_id, body);
  auto sent = co_await std::move(sending);
  if (!sent.has_value()) co_return;
  emit(out, event::LinkPreview{conversation_id, message_id, session->user_id, std::move(*preview)});
}

asio::awaitable<void> forward_task(session::SessionPtr session, EmitPair out, ForwardRequest request) {
  const SentContext context{std::move(out), request.target_conversation_id, request.own_user_id};
  auto forwarding = forward(session, std::move(request));
  auto outcome = co_await std::move(forwarding);
  sent_callback(context, std::move(outcome));
}

}  // namespace ravik::backend
