/*
 * Ends a session and gives locked access to its stash, device notices and display names. The stash
 * functions are coroutines because they wait for an async mutex; the others hold a blocking mutex
 * briefly and never suspend.
 */
#include "core/session/session.h"

#include "core/wire/user_address.h"
#include "crypto/primitives.h"

namespace ravik::session {

std::string Session::user_at_node() const { return wire::user_at_node(username, node_host); }

void Session::end() {
  // The task group closes first, so ended() is already true when requests in flight begin to fail.
  tasks.close();
  api.client.close();
  crypto::ed25519::drop_prepared_keys();
}

asio::awaitable<void> stash_messages(SessionPtr session, common::Uuid conversation_id,
                                     std::vector<FetchedMessage> messages) {
  auto guard = co_await session->stashed_lock.lock();
  auto& list = session->stashed_messages[conversation_id];
  for (FetchedMessage& m : messages) list.push_back(std::move(m));
}

asio::awaitable<std::vector<FetchedMessage>> take_stashed_messages(SessionPtr session, common::Uuid conversation_id) {
  auto guard = co_await session->stashed_lock.lock();
  std::vector<FetchedMessage> out;
  auto it = session->stashed_messages.find(conversation_id);
  if (it != session->stashed_messages.end()) {
    out = std::move(it->second);
    // Dropping the whole entry makes a second take return an empty list.
    session->stashed_messages.erase(it);
  }
  co_return out;
}

std::vector<NewDeviceNotice> take_pending_list(Session& session) {
  std::lock_guard lock(session.new_device_notices_mutex);
  // The swap under the lock hands each notice to one caller only.
  return std::exchange(session.new_device_notices, {});
}

std::unordered_map<common::Uuid, std::string, wire::UuidHash> session_mutex_snapshot(Session& session) {
  std::lock_guard lock(session.display_names_mutex);
  // The copy is made before the lock is released.
  return session.display_names;
}

void cache_display_name(Session& session,
                        std::optional<std::pair<common::Uuid, std::optional<std::string>>> entry) {
  // No entry changes nothing; an entry without a name erases the cached one.
  if (!entry) return;
  std::lock_guard lock(session.display_names_mutex);
  if (entry->second) {
    session.display_names[entry->first] = std::move(*entry->second);
  } else {
    session.display_names.erase(entry->first);
  }
}

}  // namespace ravik::session
