// A server's members, join requests, bans and invite links, and the moderation lists the
// server settings show.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/app_link.h"
#include "core/net/endpoints_channels.h"
#include "core/net/endpoints_server_roles.h"
#include "core/net/endpoints_servers.h"
#include "core/session/server_changes.h"
#include "core/session/server_members.h"
#include "core/session/servers.h"
#include "core/wire/node_errors.h"
#include "gui/backend/membership.h"
#include "gui/backend/moderation_refresh.h"
#include "i18n/i18n.h"

namespace ravik::backend {

namespace {

using session::SessionPtr;

// An empty list is still emitted, which lets the window clear requests that are gone. A failed
// reading emits no list, and its error is told only if report_failure is true, as for the explicit
// fetch; the re-read after a declined request passes false.
asio::awaitable<void> emit_server_join_requests(LoopState& state, SessionPtr session, Uuid server_id,
                                                bool report_failure) {
  auto listing = session::list_server_join_requests(session, server_id);
  auto requests = co_await std::move(listing);
  if (!requests.has_value()) {
    if (report_failure) emit_failure(state.emit, requests.error());
    co_return;
  }
  std::vector<JoinRequestEntry> entries;
  entries.reserve(requests->size());
  for (const auto& r : *requests) entries.push_back(JoinRequestEntry{r.id, r.username});
  emit(state.emit, event::ServerJoinRequests{std::move(entries), server_id});
}

// The notice of a completed removal, then the member list.
asio::awaitable<void> report_removal(LoopState& state, SessionPtr session, Result<void> done, Uuid server_id,
                                     std::string_view notice_id) {
  // The removal has already run when its result arrives here. On failure the members are not read
  // again, and the error is all the window gets.
  if (!done.has_value()) {
    emit_failure(state.emit, done.error());
    co_return;
  }
  emit_notice(state.emit, notice_id);
  auto listing = emit_server_members(state.emit, session, server_id);
  co_await std::move(listing);
}

}  // namespace

// Used after a change to the members, also by the role and ownership commands. A failed reading is
// silent here, since the change has already been announced, and the window simply gets no new
// list.
asio::awaitable<void> emit_server_members(EmitPair emit_to, SessionPtr session, Uuid server_id) {
  auto listing = session::list_server_members(session, server_id);
  auto members = co_await std::move(listing);
  if (members.has_value()) emit(emit_to, event::ServerMembers{std::move(*members), server_id});
}

asio::awaitable<void> handle(LoopState& state, command::FetchServerMembers c) {
  if (!state.session) co_return;
  // The same reading as in emit_server_members, made directly because the user asked for the list
  // and must be told when it fails.
  auto listing = session::list_server_members(state.session, c.server_id);
  auto members = co_await std::move(listing);
  if (!members.has_value()) {
    emit_failure(state.emit, members.error());
    co_return;
  }
  emit(state.emit, event::ServerMembers{std::move(*members), c.server_id});
}

asio::awaitable<void> handle(LoopState& state, command::FetchServerJoinRequests c) {
  if (!state.session) co_return;
  auto listing = emit_server_join_requests(state, state.session, c.server_id, true);
  co_await std::move(listing);
}

asio::awaitable<void> handle(LoopState& state, command::AddServerMember c) {
  if (!state.session) co_return;
  // The session is held in a local copy for the whole command: state.session may change during a
  // suspension, and the re-read must go through the session that made the change.
  SessionPtr session = state.session;
  auto adding = session::add_server_member(session, c.server_id, c.username);
  std::string notice =
      i18n::format_message(i18n::current_language(), "gui-backend-spawn-backend-31", {{"username", c.username}});
  auto told = report_change(state.emit, std::move(adding), std::move(notice));
  // When the change did not go through, report_change gives false and the member list is left as
  // it was.
  if (!co_await std::move(told)) co_return;
  auto listing = emit_server_members(state.emit, session, c.server_id);
  co_await std::move(listing);
}

asio::awaitable<void> handle(LoopState& state, command::KickServerMember c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  // Kicking and banning share one session call, and the ban choice alone tells them apart; none()
  // removes the member without a ban.
  auto kicking = session::remove_server_member_impl(session, c.server_id, c.user_id, net::BanChoice::none());
  auto kicked = co_await std::move(kicking);
  auto reporting = report_removal(state, session, std::move(kicked), c.server_id, "gui-backend-spawn-backend-32");
  co_await std::move(reporting);
}

asio::awaitable<void> handle(LoopState& state, command::BanServerMember c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  // The test is whether a duration is present, not whether it is above zero: 3600 gives a timed
  // ban of 3600 seconds, no duration gives a permanent one, and a present 0 would still go to
  // timed.
  const net::BanChoice ban =
      c.duration_secs ? net::BanChoice::timed(*c.duration_secs) : net::BanChoice::permanent();
  auto banning = session::remove_server_member_impl(session, c.server_id, c.user_id, ban);
  auto banned = co_await std::move(banning);
  // Noted before the result is moved into report_removal, since it decides afterwards whether the
  // moderation lists are read again.
  const bool done = banned.has_value();
  auto reporting = report_removal(state, session, std::move(banned), c.server_id, "gui-backend-spawn-backend-33");
  co_await std::move(reporting);
  if (!done) co_return;
  // The two flags are bans with the log, then invites. A ban changes the first group only, so the
  // invites are not fetched.
  auto refreshing = fetch_moderation_lists(c.server_id, session, state.emit, true, false);
  co_await std::move(refreshing);
}

asio::awaitable<void> handle(LoopState& state, command::UnbanServerMember c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  auto lifting = session::unban_server_member(session, c.server_id, c.user_id);
  // No member list follows an unban, unlike a kick or a ban: lifting a ban brings nobody back into
  // the server, so only the bans and the log are refreshed.
  auto told = report_change(state.emit, std::move(lifting), std::string(i18n::tr("gui-backend-spawn-backend-34")));
  if (!co_await std::move(told)) co_return;
  auto refreshing = fetch_moderation_lists(c.server_id, session, state.emit, true, false);
  co_await std::move(refreshing);
}

asio::awaitable<void> handle(LoopState& state, command::FetchModeration c) {
  if (!state.session) co_return;
  // Here the command itself chooses which groups to read, while the handlers that change something
  // pass fixed flags for what they touched.
  auto refreshing = fetch_moderation_lists(c.server_id, state.session, state.emit, c.bans_and_log, c.invites);
  co_await std::move(refreshing);
}

asio::awaitable<void> handle(LoopState& state, command::RevokeServerInvite c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  // The invite is revoked by its own id alone; the command's server id serves only to refresh that
  // server's invites afterwards.
  auto revoking = session::revoke_server_invite(session, c.invite_id);
  auto told = report_change(state.emit, std::move(revoking), std::string(i18n::tr("gui-backend-spawn-backend-38")));
  if (!co_await std::move(told)) co_return;
  auto refreshing = fetch_moderation_lists(c.server_id, session, state.emit, false, true);
  co_await std::move(refreshing);
}

asio::awaitable<void> handle(LoopState& state, command::CreateServerInvite c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  auto creating = session::create_server_invite(session, c.server_id, std::nullopt, std::nullopt);
  auto invite = co_await std::move(creating);
  if (!invite.has_value()) {
    emit_failure(state.emit, invite.error());
    co_return;
  }
  // The link is built from the address of the session that created the invite, so it points to the
  // node that knows it.
  std::string link = wire::app_link(session->api.base, common::link_target::Server{*invite});
  // Emitted before the invite list is refreshed, so the window has the new link even when that
  // refresh is slow or fails.
  emit(state.emit, event::ServerInviteLink{std::move(link), c.server_id});
  auto refreshing = fetch_moderation_lists(c.server_id, session, state.emit, false, true);
  co_await std::move(refreshing);
}

asio::awaitable<void> handle(LoopState& state, command::DeclineServerJoinRequest c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  auto declining = session::decline_server_join_request(session, c.server_id, c.request_id);
  auto told = report_change(state.emit, std::move(declining), std::string(i18n::tr("gui-backend-spawn-backend-29")));
  if (!co_await std::move(told)) co_return;
  // Passes false, so a failed re-read adds no error after the notice that the request was
  // declined.
  auto listing = emit_server_join_requests(state, session, c.server_id, false);
  co_await std::move(listing);
}

}  // namespace ravik::backend
