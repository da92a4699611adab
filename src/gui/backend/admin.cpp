// The administration panel's commands: loading it, and the one generic request it sends for every
// change, after which it is loaded again.
#include <optional>
#include <string>
#include <utility>

#include "core/session/admin.h"
#include "gui/backend/admin_panel.h"
#include "gui/backend/report.h"
#include "i18n/i18n.h"

namespace ravik::backend {

namespace {

// The body as the interface wrote it; a text that is no JSON fails before anything is sent.
Result<std::optional<nlohmann::json>> admin_body(const std::optional<std::string>& text) {
  if (!text) return std::optional<nlohmann::json>{};
  nlohmann::json body = nlohmann::json::parse(*text, nullptr, false);
  if (body.is_discarded()) return fail(std::string(i18n::tr("gui-backend-admin-action-body")));
  return std::optional<nlohmann::json>{std::move(body)};
}

}  // namespace

asio::awaitable<void> handle(LoopState& state, command::FetchAdminPanel) {
  if (!state.session) co_return;
  auto fetching = fetch_admin_panel(state.session, state.emit);
  co_await std::move(fetching);
}

asio::awaitable<void> handle(LoopState& state, command::AdminAction c) {
  session::SessionPtr session = state.session;
  if (!session) co_return;
  auto body = admin_body(c.body_json);
  if (!body.has_value()) {
    emit_error(state.emit, body.error());
    co_return;
  }
  auto asking = session::admin_request(session, std::move(c.method), std::move(c.path), std::move(*body));
  auto reply = co_await std::move(asking);
  if (!reply.has_value()) {
    emit_error(state.emit, reply.error());
    co_return;
  }
  if (reply->is_object()) {
    auto link = reply->find("link");
    if (link != reply->end() && link->is_string()) emit(state.emit, event::AdminLink{link->get<std::string>()});
  }
  auto fetching = fetch_admin_panel(session, state.emit);
  co_await std::move(fetching);
}

}  // namespace ravik::backend
