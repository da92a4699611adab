#include "core/session/session.h"

#include "core/wire/user_address.h"

namespace ravik::session {

std::string Session::user_at_node() const { return wire::user_at_node(username, node_host); }

std::vector<std::pair<std::string, common::Uuid>> take_pending_list(Session& session) {
  std::lock_guard lock(session.new_device_notices_mutex);
  return std::exchange(session.new_device_notices, {});
}

std::unordered_map<common::Uuid, std::string, wire::UuidHash> session_mutex_snapshot(Session& session) {
  std::lock_guard lock(session.display_names_mutex);
  return session.display_names;
}

void cache_display_name(Session& session,
                        std::optional<std::pair<common::Uuid, std::optional<std::string>>> entry) {
  if (!entry) return;
  std::lock_guard lock(session.display_names_mutex);
  if (entry->second) {
    session.display_names[entry->first] = std::move(*entry->second);
  } else {
    session.display_names.erase(entry->first);
  }
}

}  // namespace ravik::session
