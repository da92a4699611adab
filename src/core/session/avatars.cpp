#include "core/session/avatars.h"

#include <mutex>
#include <utility>

#include "core/net/endpoints_images.h"
#include "core/wire/avatar_slots.h"

namespace ravik::session {
namespace {

using Clock = std::chrono::steady_clock;

bool still_fresh(Clock::time_point fetched, Clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - fetched) < kAvatarCacheLifetime;
}

}  // namespace

AsyncResult<std::optional<Bytes>> fetch_avatar(SessionPtr session, std::uint8_t kind, common::Uuid id) {
  const wire::AvatarOwner owner = kind == 0 ? wire::AvatarOwner::User : wire::AvatarOwner::Server;
  const wire::AvatarKey key{owner, id};
  std::shared_ptr<wire::AvatarSlot> slot = wire::avatar_cache_entry(session->avatar_cache, owner, id);
  // Held across the request: a second caller waits here and then finds the fresh answer.
  auto guard = co_await slot->lock.lock();
  if (slot->result) {
    std::optional<Clock::time_point> fetched;
    {
      std::lock_guard lock(session->avatar_fetched_mutex);
      if (auto it = session->avatar_fetched_at.find(key); it != session->avatar_fetched_at.end()) {
        fetched = it->second;
      }
    }
    if (fetched && still_fresh(*fetched, session->avatar_clock())) co_return *slot->result;
  }
  net::NodeApi api = session->api;
  const net::AvatarKind path_kind = owner == wire::AvatarOwner::User ? net::AvatarKind::kUser : net::AvatarKind::kServer;
  auto call = [api, path_kind, id](std::string token) { return net::api_get_avatar(api, std::move(token), path_kind, id); };
  auto fetching = with_token_retry<std::optional<Bytes>>(session, call);
  CO_TRY(std::optional<Bytes> answer, co_await std::move(fetching));
  const Clock::time_point now = session->avatar_clock();
  slot->result = answer;
  {
    std::lock_guard lock(session->avatar_fetched_mutex);
    session->avatar_fetched_at.insert_or_assign(key, now);
  }
  co_return answer;
}

}  // namespace ravik::session
