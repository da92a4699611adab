#pragma once
// The handlers of the commands that change who belongs where: conversation members, roles,
// invites and join requests; opening links; servers and channels with their members, bans,
// invites and roles; leaving, handing over and deleting a server.
#include <string>
#include <string_view>
#include <utility>

#include "gui/backend/loop.h"

namespace ravik::backend {

// Conversations.
asio::awaitable<void> handle(LoopState& state, command::AddMember c);
asio::awaitable<void> handle(LoopState& state, command::RemoveMember c);
asio::awaitable<void> handle(LoopState& state, command::RemoveUnlistedMember c);
asio::awaitable<void> handle(LoopState& state, command::FetchJoinRequests c);
asio::awaitable<void> handle(LoopState& state, command::DeclineJoinRequest c);
asio::awaitable<void> handle(LoopState& state, command::CreateConversationInvite c);
asio::awaitable<void> handle(LoopState& state, command::SetMemberRole c);

// Links.
asio::awaitable<void> handle(LoopState& state, command::OpenLink c);
asio::awaitable<void> handle(LoopState& state, command::OpenServerInvite c);
asio::awaitable<void> handle(LoopState& state, command::OpenDeepLink c);

// Servers and channels.
asio::awaitable<void> handle(LoopState& state, command::CreateServer c);
asio::awaitable<void> handle(LoopState& state, command::RefreshServers c);
asio::awaitable<void> handle(LoopState& state, command::FetchServerChannels c);
asio::awaitable<void> handle(LoopState& state, command::SetSlowMode c);
asio::awaitable<void> handle(LoopState& state, command::CreateChannel c);
asio::awaitable<void> handle(LoopState& state, command::LeaveServer c);
asio::awaitable<void> handle(LoopState& state, command::TransferServerOwnership c);
asio::awaitable<void> handle(LoopState& state, command::DeleteServer c);

// Server members, bans and invites.
asio::awaitable<void> handle(LoopState& state, command::FetchServerMembers c);
asio::awaitable<void> handle(LoopState& state, command::FetchServerJoinRequests c);
asio::awaitable<void> handle(LoopState& state, command::AddServerMember c);
asio::awaitable<void> handle(LoopState& state, command::KickServerMember c);
asio::awaitable<void> handle(LoopState& state, command::BanServerMember c);
asio::awaitable<void> handle(LoopState& state, command::UnbanServerMember c);
asio::awaitable<void> handle(LoopState& state, command::FetchModeration c);
asio::awaitable<void> handle(LoopState& state, command::RevokeServerInvite c);
asio::awaitable<void> handle(LoopState& state, command::CreateServerInvite c);
asio::awaitable<void> handle(LoopState& state, command::DeclineServerJoinRequest c);

// Server roles.
asio::awaitable<void> handle(LoopState& state, command::FetchServerRoles c);
asio::awaitable<void> handle(LoopState& state, command::CreateServerRole c);
asio::awaitable<void> handle(LoopState& state, command::DeleteServerRole c);
asio::awaitable<void> handle(LoopState& state, command::SetServerMemberRole c);

// The conversation's member list, then the display names that reading it refreshed; the failure
// when the list cannot be read, with nothing emitted.
AsyncResult<void> emit_conversation_members(LoopState& state, session::SessionPtr session, Uuid conversation_id);

// The conversation list as the store holds it now; nothing when it cannot be read.
asio::awaitable<void> emit_conversations(session::SessionPtr session, EmitPair emit);

// The server's member list; nothing when it cannot be read.
asio::awaitable<void> emit_server_members(EmitPair emit, session::SessionPtr session, common::Uuid server_id);

// A failed change, shown by its outermost text.
void emit_failure(const EmitPair& emit, const Error& error);

// Awaits a change and tells how it went: a failure by its outermost text, a success by `notice`
// (nothing when it is empty). True when the change was made.
template <class T>
asio::awaitable<bool> report_change(EmitPair emit_to, AsyncResult<T> change, std::string notice) {
  auto done = co_await std::move(change);
  if (!done.has_value()) {
    emit_failure(emit_to, done.error());
    co_return false;
  }
  if (!notice.empty()) emit(emit_to, event::InfoText{std::move(notice)});
  co_return true;
}
// A completed change, shown by its catalogue text.
void emit_notice(const EmitPair& emit, std::string_view id);

}  // namespace ravik::backend
