#include "gui/backend/admin_panel.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <string>
#include <utility>

#include "core/session/admin.h"

namespace ravik::backend {

namespace {

using namespace asio::experimental::awaitable_operators;

// One document of the panel; JSON null when it cannot be read.
asio::awaitable<nlohmann::json> admin_section(session::SessionPtr session, std::string path) {
  auto asking = session::admin_request(std::move(session), "GET", std::move(path), std::nullopt);
  auto reply = co_await std::move(asking);
  if (!reply.has_value()) co_return nlohmann::json(nullptr);
  co_return std::move(*reply);
}

// Only the JSON value true makes an administrator; anything else, or another reply shape, not.
bool says_admin(const nlohmann::json& reply) {
  if (!reply.is_object()) return false;
  auto it = reply.find("is_admin");
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

asio::awaitable<void> fetch_admin_panel(session::SessionPtr session, EmitPair out) {
  auto asking = session::admin_request(session, "GET", "/admin/me", std::nullopt);
  auto me = co_await std::move(asking);
  if (!me.has_value() || !says_admin(*me)) {
    emit(out, event::AdminPanel{nullptr});
    co_return;
  }
  // The sections run side by side; none of them fails, so none cuts the others short.
  auto all = admin_section(session, "/admin/stats") && admin_section(session, "/admin/health") &&
             admin_section(session, "/admin/settings") && admin_section(session, "/admin/invites") &&
             admin_section(session, "/admin/users") && admin_section(session, "/admin/reports");
  auto [stats, health, settings, invites, users, reports] = co_await std::move(all);
  auto data = std::make_shared<const AdminPanelData>(AdminPanelData{std::move(stats), std::move(health),
                                                                    std::move(settings), std::move(invites),
                                                                    std::move(users), std::move(reports)});
  emit(out, event::AdminPanel{std::move(data)});
}

}  // namespace ravik::backend
