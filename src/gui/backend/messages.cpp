#include "gui/backend/messages.h"

#include <algorithm>
#include <utility>

#include "common/link_preview.h"
#include "common/text.h"
#include "common/username.h"
#include "core/session/groups.h"
#include "gui/backend/attachments.h"
#include "gui/backend/bodies.h"
#include "gui/backend/message_tasks.h"
#include "gui/backend/report.h"

namespace ravik::backend {

namespace {

using session::SessionPtr;

// One name opens (or finds) the direct conversation with that user, several a new group.
AsyncResult<Uuid> start_conversation(SessionPtr session, std::string_view names, bool voice_encrypted) {
  std::vector<std::string> members = common::typed_member_names(names, session->username);
  if (members.size() == 1) {
    auto starting = session::start_direct_conversation(session, std::move(members.front()), voice_encrypted);
    co_return co_await std::move(starting);
  }
  auto starting = session::start_group_conversation(session, std::move(members), voice_encrypted);
  co_return co_await std::move(starting);
}

// Re-reads the local conversations for the interface; a failure is left to the next refresh.
asio::awaitable<void> announce_conversations(LoopState& state, SessionPtr session) {
  auto listing = session::local_conversations(session);
  auto rows = co_await std::move(listing);
  if (rows.has_value()) emit(state.emit, event::Conversations{conversation_entries(*rows)});
}

// Sends one control body; a failure is reported. Whether it was sent.
asio::awaitable<bool> send_control(LoopState& state, Uuid conversation_id, std::string body) {
  auto sending = session::send_message(state.session, conversation_id, std::move(body));
  auto sent = co_await std::move(sending);
  if (!sent.has_value()) emit_error(state.emit, sent.error());
  co_return sent.has_value();
}

}  // namespace

std::vector<ConversationEntry> conversation_entries(const std::vector<session::LocalConversation>& rows) {
  std::vector<ConversationEntry> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(ConversationEntry{row.id, row.peer_username});
  return out;
}


asio::awaitable<void> handle(LoopState& state, command::StartConversation c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  auto starting = start_conversation(session, c.usernames, c.voice_encrypted);
  auto started = co_await std::move(starting);
  if (!started.has_value()) {
    emit_error(state.emit, started.error());
    co_return;
  }
  auto announcing = announce_conversations(state, session);
  co_await std::move(announcing);
}

asio::awaitable<void> handle(LoopState& state, command::SendText c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  std::string body = c.reply_to ? reply_body(*c.reply_to, c.text) : c.text;
  auto sending = session::send_message(session, c.conversation_id, std::move(body));
  auto sent = co_await std::move(sending);
  if (!sent.has_value()) {
    emit_error(state.emit, sent.error());
    co_return;
  }
  const std::int64_t id = sent->id;
  emit(state.emit, event::NewMessages{c.conversation_id, {ChatMessage{id, displayed(c.text, true)}}, false});
  emit(state.emit, event::MessageAuthor{c.conversation_id, session->user_id, id});
  if (c.reply_to) emit(state.emit, event::ReplyTo{c.conversation_id, id, *c.reply_to});
  if (c.link_preview && common::find_link(c.text)) {
    (void)session->tasks.spawn(state.context.tasks,
                               link_preview_task(session, state.emit, c.conversation_id, id, std::move(c.text)));
  }
}

asio::awaitable<void> handle(LoopState& state, command::ForwardMessage c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  Uuid target = c.target_conversation_id;
  if (target == Uuid{}) {
    // The own notes: the conversation with oneself, made when it is missing.
    auto starting = session::start_direct_conversation(session, session->username, true);
    auto started = co_await std::move(starting);
    if (!started.has_value()) {
      emit_error(state.emit, started.error());
      co_return;
    }
    target = *started;
    auto announcing = announce_conversations(state, session);
    co_await std::move(announcing);
  }
  ForwardRequest request{target,         session->user_id,         std::move(c.sender_name),
                         std::move(c.body), c.source_conversation_id, c.sender_id};
  (void)session->tasks.spawn(state.context.tasks, forward_task(session, state.emit, std::move(request)));
}

asio::awaitable<void> handle(LoopState& state, command::React c) {
  if (!state.session) co_return;
  auto sending = send_control(state, c.conversation_id, reaction_body(c.message_id, c.emoji, c.add));
  co_await std::move(sending);
}

asio::awaitable<void> handle(LoopState& state, command::EditMessage c) {
  if (!state.session) co_return;
  auto sending = send_control(state, c.conversation_id, edit_body(c.message_id, c.text));
  co_await std::move(sending);
}

asio::awaitable<void> handle(LoopState& state, command::DeleteMessage c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  auto sending = send_control(state, c.conversation_id, delete_body(c.message_id));
  if (!co_await std::move(sending)) co_return;
  auto removing = remove_deleted_attachments(session, c.conversation_id, {DeletionItem{c.message_id, session->user_id}});
  co_await std::move(removing);
}

}  // namespace ravik::backend
