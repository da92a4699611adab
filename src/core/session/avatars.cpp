/*
 * Answers avatar requests from a slot per owner and asks the node only while that slot holds no
 * answer. The slot's lock is held from the look at the stored answer until the new one is stored,
 * so callers for the same avatar take turns.
 */
#include "core/session/avatars.h"

#include <utility>

#include "core/net/endpoints_images.h"
#include "core/wire/avatar_slots.h"

namespace ravik::session {

AsyncResult<std::optional<Bytes>> fetch_avatar(SessionPtr session, std::uint8_t kind, common::Uuid id) {
  const wire::AvatarOwner owner = kind == 0 ? wire::AvatarOwner::User : wire::AvatarOwner::Server;
  std::shared_ptr<wire::AvatarSlot> slot = wire::avatar_cache_entry(session->avatar_cache, owner, id);
  // Held across the request: a second caller waits here and then finds the fresh answer.
  auto guard = co_await slot->lock.lock();
  if (slot->result) co_return *slot->result;
  net::NodeApi api = session->api;
  const net::AvatarKind path_kind = owner == wire::AvatarOwner::User ? net::AvatarKind::kUser : net::AvatarKind::kServer;
  auto call = [api, path_kind, id](std::string token) { return net::api_get_avatar(api, std::move(token), path_kind, id); };
  auto fetching = with_token_retry<std::optional<Bytes>>(session, call);
  // A failure returns here with the slot still empty, so the next caller waiting on the lock sends
  // its own request.
  CO_TRY(std::optional<Bytes> answer, co_await std::move(fetching));
  slot->result = answer;
  co_return answer;
}

}  // namespace ravik::session
