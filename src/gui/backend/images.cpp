/*
 * Answers the interface's picture commands by asking the node and sending the result back as an
 * event, an error or a status. Fetches run through show_picture or show_avatar, which meet in
 * show_fetched for decoding. Changes run through set_avatar or remove_avatar, where the node must
 * accept the change before avatar_changed touches the session's avatar cache and the interface.
 * The peer command reads a member list instead and tells whether a conversation has exactly one
 * other member. Without a session each command ends silently.
 */
#include "gui/backend/images.h"

#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "base/executor.h"
#include "core/net/endpoints_images.h"
#include "core/session/avatars.h"
#include "core/session/history.h"
#include "core/wire/avatar_slots.h"
#include "gui/backend/media_prep.h"
#include "gui/backend/pictures.h"
#include "gui/backend/report.h"
#include "i18n/i18n.h"

namespace ravik::backend {

// Named, not anonymous: the library may be compiled as unity batches.
namespace images_detail {

using session::SessionPtr;

enum class PictureOf { kEmoji, kSticker };

// Success with an empty optional means that there is no picture, which show_fetched keeps apart
// from a failed request. The lambda holds its own copies of the session and the id, so it can be
// run again with another token.
AsyncResult<std::optional<Bytes>> fetch_picture(SessionPtr session, PictureOf kind, Uuid id) {
  auto asking = session::with_token_retry<std::optional<Bytes>>(session, [session, kind, id](std::string token) {
    return kind == PictureOf::kEmoji ? net::api_get_emoji(session->api, std::move(token), id)
                                     : net::api_get_sticker(session->api, std::move(token), id);
  });
  co_return co_await std::move(asking);
}

// The id goes back with the picture, so that an answer can be matched to its request when several
// are under way.
BackendEvent picture_event(PictureOf kind, std::optional<RgbaImage> image, Uuid id) {
  if (kind == PictureOf::kEmoji) return event::EmojiImage{std::move(image), id};
  return event::StickerImage{std::move(image), id};
}

BackendEvent avatar_event(wire::AvatarOwner owner, std::optional<RgbaImage> image, Uuid id) {
  if (owner == wire::AvatarOwner::User) return event::UserAvatar{std::move(image), id};
  return event::ServerAvatar{std::move(image), id};
}

// A fetched picture shown: the request's failure as its text, no picture as the event with
// none, else the decoded picture or the catalogue text `decode_failure` with the decoder's
// error. The bytes are the node's: decoded on the blocking pool within the small-picture
// limits, and the outcome kept, so the same bytes fetched again are not decoded again.
asio::awaitable<void> show_fetched(const LoopState& state, Result<std::optional<Bytes>> fetched,
                                   std::function<BackendEvent(std::optional<RgbaImage>)> make_event,
                                   std::string decode_failure) {
  if (!fetched.has_value()) {
    emit_error(state.emit, fetched.error());
    co_return;
  }
  if (!*fetched) {
    emit(state.emit, make_event(std::nullopt));
    co_return;
  }
  auto decoding = decode_remembered(state.context.blocking, picture_outcomes(), std::move(**fetched), kSmallPictureLimits);
  PictureOutcome outcome = co_await std::move(decoding);
  if (!outcome.image) {
    emit(state.emit, error_status(decode_failure, {{"e", outcome.error}}));
    co_return;
  }
  emit(state.emit, make_event(*outcome.image));
}

// Only the choice of event and of the failure text differs between the kinds of picture; `make`
// carries the first into show_fetched, capturing kind and id by value because it is called after
// further waits.
asio::awaitable<void> show_picture(LoopState& state, PictureOf kind, Uuid id) {
  if (!state.session) co_return;
  auto fetching = fetch_picture(state.session, kind, id);
  Result<std::optional<Bytes>> fetched = co_await std::move(fetching);
  std::function<BackendEvent(std::optional<RgbaImage>)> make = [kind, id](std::optional<RgbaImage> image) {
    return picture_event(kind, std::move(image), id);
  };
  auto showing = show_fetched(state, std::move(fetched), std::move(make), "gui-backend-spawn-backend-30");
  co_await std::move(showing);
}

// Works as show_picture does, but the request goes through session::fetch_avatar, which takes the
// owner as a plain number, hence the cast.
asio::awaitable<void> show_avatar(LoopState& state, wire::AvatarOwner owner, Uuid id) {
  if (!state.session) co_return;
  auto fetching = session::fetch_avatar(state.session, static_cast<std::uint8_t>(owner), id);
  Result<std::optional<Bytes>> fetched = co_await std::move(fetching);
  std::function<BackendEvent(std::optional<RgbaImage>)> make = [owner, id](std::optional<RgbaImage> image) {
    return avatar_event(owner, std::move(image), id);
  };
  auto showing = show_fetched(state, std::move(fetched), std::move(make),
                              owner == wire::AvatarOwner::User ? "gui-backend-spawn-backend-41"
                                                               : "gui-backend-spawn-backend-42");
  co_await std::move(showing);
}

// The file read and prepared on the blocking pool; a failure there becomes an error.
AsyncResult<Bytes> prepare_avatar_file(asio::any_io_executor pool, std::string path) {
  // The path is moved into the lambda because the work runs on the pool. TRY leaves the lambda
  // with the reader's error, and a standard exception is turned into an error too, so set_avatar
  // handles both in one branch.
  auto preparing = run_blocking(std::move(pool), [path = std::move(path)]() -> Result<Bytes> {
    try {
      const Bytes bytes = TRY(read_image_file(path));
      return prepare_avatar(bytes);
    } catch (const std::exception& e) {
      return fail(Error(std::string("the preparation task failed: ") + e.what()));
    }
  });
  co_return co_await std::move(preparing);
}

// An empty `server` selects the user's own avatar, as in the functions below. The lambda copies
// `jpeg` into the request rather than moving it: a second run with a new token needs the bytes
// again.
AsyncResult<void> put_avatar(SessionPtr session, std::optional<Uuid> server, Bytes jpeg) {
  auto asking = session::with_token_retry<void>(session, [session, server, jpeg](std::string token) {
    return server ? net::api_put_avatars_server(session->api, std::move(token), *server, jpeg)
                  : net::api_put_avatars_users(session->api, std::move(token), jpeg);
  });
  co_return co_await std::move(asking);
}

AsyncResult<void> delete_avatar(SessionPtr session, std::optional<Uuid> server) {
  auto asking = session::with_token_retry<void>(session, [session, server](std::string token) {
    return server ? net::api_delete_avatars_server(session->api, std::move(token), *server)
                  : net::api_delete_avatars_users(session->api, std::move(token));
  });
  co_return co_await std::move(asking);
}

// After the node took the change: the next fetch reads the node again, and the interface shows
// the new picture (or none).
void avatar_changed(const LoopState& state, const SessionPtr& session, std::optional<Uuid> server,
                    std::optional<RgbaImage> picture) {
  // Owner and id must be derived from the same optional, since together they name the cache entry
  // and the event. With `server` empty they are User and the session's own user id; with a server
  // id they are Server and that id.
  const wire::AvatarOwner owner = server ? wire::AvatarOwner::Server : wire::AvatarOwner::User;
  const Uuid id = server ? *server : session->user_id;
  // Dropped before the event goes out, so that a fetch following the event does not find the old
  // picture.
  wire::avatar_cache_remove(session->avatar_cache, owner, id);
  emit(state.emit, avatar_event(owner, std::move(picture), id));
}

// The own avatar when `server` is empty, else that server's.
asio::awaitable<void> set_avatar(LoopState& state, std::string path, std::optional<Uuid> server) {
  if (!state.session) co_return;
  // Held for the whole operation: preparation, upload and cache change then concern one session,
  // whatever state.session holds after a wait.
  SessionPtr session = state.session;
  auto preparing = prepare_avatar_file(state.context.blocking, std::move(path));
  Result<Bytes> jpeg = co_await std::move(preparing);
  // Nothing has been sent to the node at this point, so the avatar stays as it was.
  if (!jpeg.has_value()) {
    const char* id_text = server ? "gui-backend-spawn-backend-44" : "gui-backend-spawn-backend-43";
    emit(state.emit, failure_status(id_text, jpeg.error()));
    co_return;
  }
  auto putting = put_avatar(session, server, *jpeg);
  Result<void> put = co_await std::move(putting);
  if (!put.has_value()) {
    emit_error(state.emit, put.error());
    co_return;
  }
  // The picture shown is decoded from the prepared bytes that were uploaded, not from the user's
  // file. If decoding fails the upload still stands, and the event carries no picture.
  Result<RgbaImage> shown = decode_image_rgba(*jpeg);
  avatar_changed(state, session, server, shown.has_value() ? std::optional(std::move(*shown)) : std::nullopt);
}

asio::awaitable<void> remove_avatar(LoopState& state, std::optional<Uuid> server) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  auto deleting = delete_avatar(session, server);
  Result<void> deleted = co_await std::move(deleting);
  // A refused deletion leaves the cache and the picture on screen untouched.
  if (!deleted.has_value()) {
    emit_error(state.emit, deleted.error());
    co_return;
  }
  avatar_changed(state, session, server, std::nullopt);
}

}  // namespace images_detail

// Not a coroutine itself: it hands back the one show_picture creates. The id is passed by value,
// so nothing refers to `c` once this returns, while `state` must outlive the returned coroutine.
asio::awaitable<void> handle(LoopState& state, command::FetchEmoji c) {
  return images_detail::show_picture(state, images_detail::PictureOf::kEmoji, c.emoji_id);
}

asio::awaitable<void> handle(LoopState& state, command::FetchSticker c) {
  return images_detail::show_picture(state, images_detail::PictureOf::kSticker, c.sticker_id);
}

asio::awaitable<void> handle(LoopState& state, command::FetchUserAvatar c) {
  return images_detail::show_avatar(state, wire::AvatarOwner::User, c.user_id);
}

asio::awaitable<void> handle(LoopState& state, command::FetchServerAvatar c) {
  return images_detail::show_avatar(state, wire::AvatarOwner::Server, c.server_id);
}

// Counts the members other than this account. One other makes the conversation direct: with A
// alone beside the user `others` ends at 1 and A is the peer; with A and B it ends at 2, and with
// nobody at 0, neither being direct.
asio::awaitable<void> handle(LoopState& state, command::FetchConversationPeer c) {
  if (!state.session) co_return;
  auto listing = session::conversation_members(state.session, c.conversation_id);
  auto members = co_await std::move(listing);
  if (!members.has_value()) {
    emit_error(state.emit, members.error());
    co_return;
  }
  std::optional<Uuid> peer;
  int others = 0;
  for (const auto& [user_id, name] : *members) {
    if (user_id == state.session->user_id) continue;
    // The post-increment keeps the first other member only; later ones just raise the count.
    if (others++ == 0) peer = user_id;
  }
  const bool direct = others == 1;
  // The id is meaningful only when the flag is true; otherwise a default Uuid fills the field.
  emit(state.emit, event::ConversationPeer{direct, direct ? *peer : Uuid{}, c.conversation_id});
}

// std::nullopt stands for the user's own avatar; the server commands below pass their server id
// through the same functions.
asio::awaitable<void> handle(LoopState& state, command::SetAvatar c) {
  return images_detail::set_avatar(state, std::move(c.path), std::nullopt);
}

asio::awaitable<void> handle(LoopState& state, command::RemoveAvatar) {
  return images_detail::remove_avatar(state, std::nullopt);
}

asio::awaitable<void> handle(LoopState& state, command::SetServerAvatar c) {
  return images_detail::set_avatar(state, std::move(c.path), c.server_id);
}

asio::awaitable<void> handle(LoopState& state, command::RemoveServerAvatar c) {
  return images_detail::remove_avatar(state, c.server_id);
}

}  // namespace ravik::backend
