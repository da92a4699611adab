// A server's roles: the list, creating and deleting one, and giving a member another.
#include <string>
#include <utility>

#include "core/session/server_changes.h"
#include "core/session/servers.h"
#include "gui/backend/membership.h"
#include "i18n/i18n.h"

namespace ravik::backend {

namespace {

using session::SessionPtr;

// A successful reading is emitted even when the list is empty, so the window can clear old
// entries. On failure no ServerRoles event goes out, and the error is told only when
// report_failure is true: the fetch command passes true, while the re-reads after a create or
// delete pass false, because the change itself has already been reported.
asio::awaitable<void> emit_roles(LoopState& state, SessionPtr session, Uuid server_id, bool report_failure) {
  auto listing = session::list_server_roles(session, server_id);
  auto roles = co_await std::move(listing);
  if (roles.has_value()) {
    emit(state.emit, event::ServerRoles{std::move(*roles), server_id});
  } else if (report_failure) {
    emit_failure(state.emit, roles.error());
  }
}

}  // namespace

asio::awaitable<void> handle(LoopState& state, command::FetchServerRoles c) {
  if (!state.session) co_return;
  auto listing = emit_roles(state, state.session, c.server_id, true);
  co_await std::move(listing);
}

asio::awaitable<void> handle(LoopState& state, command::CreateServerRole c) {
  if (!state.session) co_return;
  // A copy of the pointer, so the change and the re-read use the same session even if
  // state.session is replaced or cleared while this coroutine is suspended.
  SessionPtr session = state.session;
  auto creating = session::create_server_role(session, c.server_id, c.name, c.permissions, c.rank);
  std::string notice =
      i18n::format_message(i18n::current_language(), "gui-backend-spawn-backend-39", {{"name", c.name}});
  auto told = report_change(state.emit, std::move(creating), std::move(notice));
  // A false result ends the command here, so the roles are read again only after a change that
  // went through.
  if (!co_await std::move(told)) co_return;
  auto listing = emit_roles(state, session, c.server_id, false);
  co_await std::move(listing);
}

asio::awaitable<void> handle(LoopState& state, command::DeleteServerRole c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  auto deleting = session::delete_server_role(session, c.server_id, c.role_id);
  auto told = report_change(state.emit, std::move(deleting), std::string(i18n::tr("gui-backend-spawn-backend-40")));
  if (!co_await std::move(told)) co_return;
  auto listing = emit_roles(state, session, c.server_id, false);
  co_await std::move(listing);
}

asio::awaitable<void> handle(LoopState& state, command::SetServerMemberRole c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  auto assigning = session::set_server_member_role(session, c.server_id, c.user_id, c.role_id);
  auto told = report_change(state.emit, std::move(assigning), std::string(i18n::tr("gui-backend-spawn-backend-28")));
  if (!co_await std::move(told)) co_return;
  // Giving a member a role alters the member's entry and not the set of roles, so the members are
  // read again here instead of the role list.
  auto listing = emit_server_members(state.emit, session, c.server_id);
  co_await std::move(listing);
}

}  // namespace ravik::backend
