// Conversation members, the moderator role, invite links and join requests.
#include <utility>
#include <vector>

#include "common/app_link.h"
#include "core/session/history.h"
#include "core/session/member_changes.h"
#include "core/session/servers.h"
#include "core/wire/node_errors.h"
#include "gui/backend/membership.h"
#include "gui/backend/report.h"
#include "i18n/i18n.h"

namespace ravik::backend {

namespace {

using session::SessionPtr;

// Copies one entry per member in the order received, with no filtering or duplicate check, so
// three members give three entries and an empty list gives an empty vector.
std::vector<MemberEntry> member_entries(const std::vector<session::ConversationMember>& members) {
  std::vector<MemberEntry> out;
  out.reserve(members.size());
  for (const auto& m : members) out.push_back(MemberEntry{m.username, m.user_id, m.role});
  return out;
}

// After a change: the member list with the display names it refreshed; a list that cannot be
// read leaves both out.
asio::awaitable<void> emit_members(LoopState& state, SessionPtr session, Uuid conversation_id) {
  // The awaited result is dropped on purpose: the handlers come here only after report_change has
  // announced success, so a failed refresh must not follow that with an error.
  auto listing = emit_conversation_members(state, std::move(session), conversation_id);
  co_await std::move(listing);
}

// A successful read replaces nothing by silence: with zero requests the event is still emitted
// with an empty list, whereas a failed read emits no list at all. The flag decides only whether
// that failure is shown.
asio::awaitable<void> emit_join_requests(LoopState& state, SessionPtr session, Uuid conversation_id,
                                         bool report_failure) {
  auto listing = session::list_join_requests(session, conversation_id);
  auto requests = co_await std::move(listing);
  if (!requests.has_value()) {
    if (report_failure) emit_failure(state.emit, requests.error());
    co_return;
  }
  std::vector<JoinRequestEntry> entries;
  entries.reserve(requests->size());
  for (const auto& r : *requests) entries.push_back(JoinRequestEntry{r.id, r.username});
  emit(state.emit, event::ConversationJoinRequests{std::move(entries), conversation_id});
}

}  // namespace

// Unlike emit_members, this hands a failure back to the caller, who decides whether to show it.
AsyncResult<void> emit_conversation_members(LoopState& state, session::SessionPtr session, Uuid conversation_id) {
  auto fetching = session::fetch_conversation_members(session, conversation_id);
  CO_TRY(auto members, co_await std::move(fetching));
  emit(state.emit, event::ConversationMembers{member_entries(members), conversation_id});
  // The snapshot has to come after the fetch has completed; taken earlier, it would lack the names
  // the fetch refreshed.
  emit(state.emit, event::DisplayNames{session::session_mutex_snapshot(*session)});
  co_return Result<void>{};
}

// The emitter is taken by value because the coroutine suspends before using it, and a reference
// could outlive the caller's object.
asio::awaitable<void> emit_conversations(SessionPtr session, EmitPair emit_to) {
  auto listing = session::local_conversations(session);
  auto rows = co_await std::move(listing);
  // A failed read ends here without an event, while a store with no conversations goes on and
  // emits an empty list.
  if (!rows.has_value()) co_return;
  std::vector<ConversationEntry> entries;
  entries.reserve(rows->size());
  for (const auto& row : *rows) entries.push_back(ConversationEntry{row.id, row.peer_username});
  emit(emit_to, event::Conversations{std::move(entries)});
}

void emit_failure(const EmitPair& emit_to, const Error& error) { emit(emit_to, event::ErrorText{error.text()}); }

void emit_notice(const EmitPair& emit_to, std::string_view id) {
  emit(emit_to, info_status(id));
}

// The shape shared by the handlers that change something: stop without a session, run the change
// through report_change, and refresh the list only if it returned true. A failure therefore shows
// one error and leaves the displayed list alone.
asio::awaitable<void> handle(LoopState& state, command::AddMember c) {
  if (!state.session) co_return;
  // The copy keeps the change and the refresh on the same session, even if state.session is
  // replaced while the coroutine is suspended.
  SessionPtr session = state.session;
  auto adding = session::add_member(session, c.username, c.conversation_id);
  // The text is formatted before the change is awaited, so it uses the language current at that
  // moment. It is shown only if the change succeeds.
  std::string notice =
      i18n::format_message(i18n::current_language(), "gui-backend-spawn-backend-26", {{"username", c.username}});
  auto told = report_change(state.emit, std::move(adding), std::move(notice));
  if (!co_await std::move(told)) co_return;
  auto showing = emit_members(state, session, c.conversation_id);
  co_await std::move(showing);
}

asio::awaitable<void> handle(LoopState& state, command::RemoveMember c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  auto removing = session::remove_member(session, c.conversation_id, c.user_id);
  auto told = report_change(state.emit, std::move(removing), std::string(i18n::tr("gui-backend-spawn-backend-27")));
  if (!co_await std::move(told)) co_return;
  auto showing = emit_members(state, session, c.conversation_id);
  co_await std::move(showing);
}

// Identifies the member by username where RemoveMember uses the user id; the success notice and
// the refresh are the same.
asio::awaitable<void> handle(LoopState& state, command::RemoveUnlistedMember c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  auto removing = session::remove_unlisted_member(session, c.conversation_id, c.username);
  auto told = report_change(state.emit, std::move(removing), std::string(i18n::tr("gui-backend-spawn-backend-27")));
  if (!co_await std::move(told)) co_return;
  auto showing = emit_members(state, session, c.conversation_id);
  co_await std::move(showing);
}

asio::awaitable<void> handle(LoopState& state, command::FetchJoinRequests c) {
  if (!state.session) co_return;
  // Here the list itself is what was asked for, so a failure to read it is reported.
  auto showing = emit_join_requests(state, state.session, c.conversation_id, true);
  co_await std::move(showing);
}

asio::awaitable<void> handle(LoopState& state, command::DeclineJoinRequest c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  auto declining = session::decline_join_request(session, c.conversation_id, c.request_id);
  auto told = report_change(state.emit, std::move(declining), std::string(i18n::tr("gui-backend-spawn-backend-29")));
  if (!co_await std::move(told)) co_return;
  // The decline has already been announced, so a failed refresh stays silent and the earlier list
  // remains.
  auto showing = emit_join_requests(state, session, c.conversation_id, false);
  co_await std::move(showing);
}

asio::awaitable<void> handle(LoopState& state, command::CreateConversationInvite c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  auto creating = session::create_conversation_invite(session, c.conversation_id, std::nullopt, std::nullopt);
  // Awaited directly because report_change returns only a bool and would discard the invite needed
  // for the link.
  auto invite = co_await std::move(creating);
  if (!invite.has_value()) {
    emit_failure(state.emit, invite.error());
    co_return;
  }
  std::string link = wire::app_link(session->api.base, common::link_target::Conversation{*invite});
  emit(state.emit, event::ConversationLink{std::move(link), c.conversation_id});
}

asio::awaitable<void> handle(LoopState& state, command::SetMemberRole c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  // The role can be moved out because nothing below reads it again; the conversation id is still
  // needed for the refresh.
  auto changing = session::set_member_role(session, c.conversation_id, c.user_id, std::move(c.role));
  auto told = report_change(state.emit, std::move(changing), std::string(i18n::tr("gui-backend-spawn-backend-28")));
  if (!co_await std::move(told)) co_return;
  auto showing = emit_members(state, session, c.conversation_id);
  co_await std::move(showing);
}

}  // namespace ravik::backend
