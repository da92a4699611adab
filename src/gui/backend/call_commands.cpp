#include "gui/backend/call_commands.h"

#include <string>
#include <utility>

#include "core/net/endpoints_node_info.h"
#include "core/session/servers.h"
#include "core/wire/notes.h"
#include "gui/backend/membership.h"
#include "gui/backend/report.h"
#include "gui/backend/room.h"

namespace ravik::backend {

namespace {

using session::SessionPtr;

// The call mode the joined room of `conversation_id` runs in; none for another room, no room, or
// a room that has not learned it yet.
std::optional<bool> running_mode(const LoopState& state, const Uuid& conversation_id) {
  const auto& room = state.voice.room;
  if (!room || room->conversation_id != conversation_id) return std::nullopt;
  const std::uint8_t mode = room->call_mode->load();
  if (mode == 1) return true;
  if (mode == 2) return false;
  return std::nullopt;
}

// One change on the node with the re-login retry; a failure is shown. True when it was made.
template <class Call>
asio::awaitable<bool> changed_on_node(LoopState& state, SessionPtr session, Call call) {
  auto changing = session::with_token_retry<void>(std::move(session), std::move(call));
  auto changed = co_await std::move(changing);
  if (!changed.has_value()) emit_error(state.emit, changed.error());
  co_return changed.has_value();
}

}  // namespace

void restart_room_for_mode(LoopState& state, Uuid conversation_id, bool encrypted) {
  const std::optional<bool> running = running_mode(state, conversation_id);
  if (running && *running != encrypted) join_room(state, conversation_id);
}

asio::awaitable<void> handle(LoopState& state, command::SetCallEncryption c) {
  SessionPtr session = state.session;
  if (!session) co_return;
  const Uuid conversation_id = c.conversation_id;
  const bool encrypted = c.encrypted;
  auto putting = changed_on_node(state, session, [session, conversation_id, encrypted](std::string token) {
    return net::api_put_conversation_voice_encrypted(session->api, std::move(token), conversation_id, encrypted);
  });
  if (!co_await std::move(putting)) co_return;
  // The note tells every member, this user's other devices included, that the mode changed.
  auto posting = session::send_message(session, conversation_id, wire::voice_mode_note_json(wire::voice_mode_note(encrypted)));
  auto posted = co_await std::move(posting);
  if (!posted.has_value()) {
    emit_error(state.emit, posted.error());
    co_return;
  }
  emit(state.emit, event::VoiceEncryptionChanged{encrypted, conversation_id});
  emit(state.emit, event::CallModeNote{conversation_id, posted->id, session->user_id, encrypted});
  restart_room_for_mode(state, conversation_id, encrypted);
}

asio::awaitable<void> handle(LoopState& state, command::SetServerVoiceDefault c) {
  SessionPtr session = state.session;
  if (!session) co_return;
  const Uuid server_id = c.server_id;
  const bool encrypted = c.encrypted;
  auto putting = changed_on_node(state, session, [session, server_id, encrypted](std::string token) {
    return net::api_put_server_voice_default(session->api, std::move(token), server_id, encrypted);
  });
  if (!co_await std::move(putting)) co_return;
  // The list carries each server's default; a list that cannot be read now is read on the next
  // refresh.
  auto listing = session::list_servers(session);
  auto servers = co_await std::move(listing);
  if (servers.has_value()) emit(state.emit, event::Servers{std::move(*servers)});
}

asio::awaitable<void> handle(LoopState& state, command::FetchConversationMembers c) {
  SessionPtr session = state.session;
  if (!session) co_return;
  auto listing = emit_conversation_members(state, session, c.conversation_id);
  auto listed = co_await std::move(listing);
  if (!listed.has_value()) emit_error(state.emit, listed.error());
}

}  // namespace ravik::backend
