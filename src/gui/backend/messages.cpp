/*
 * Turns interface commands about conversations and messages into session calls and answers with
 * events through the loop's emit pair. What must be settled first, such as queuing a text or
 * finding a forward's target, is awaited in the handler, while the posting runs as a task of the
 * session so that the loop can go on. Texts, reactions, edits and deletions take a turn for their
 * conversation before their task is spawned, and the task waits for it, which keeps them in the
 * order they were handled. Forwards and link previews take no turn, so a slow upload or fetch
 * holds back no later post.
 */
#include "gui/backend/messages.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/link_preview.h"
#include "common/text.h"
#include "common/username.h"
#include "core/session/groups.h"
#include "crypto/signaling.h"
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
  // An empty list comes here too, because only exactly one name means a direct conversation.
  auto starting = session::start_group_conversation(session, std::move(members), voice_encrypted);
  co_return co_await std::move(starting);
}

// Re-reads the local conversations for the interface; a failure is left to the next refresh.
asio::awaitable<void> announce_conversations(LoopState& state, SessionPtr session) {
  auto listing = session::local_conversations(session);
  auto rows = co_await std::move(listing);
  // The whole list is sent, not just the change.
  if (rows.has_value()) emit(state.emit, event::Conversations{conversation_entries(*rows)});
}

// Sends one control body; a failure is reported. Whether it was sent.
asio::awaitable<bool> send_control(SessionPtr session, EmitPair out, Uuid conversation_id, std::string body) {
  auto sending = session::send_message(session, conversation_id, std::move(body));
  auto sent = co_await std::move(sending);
  if (!sent.has_value()) emit_error(out, sent.error());
  // The caller learns only whether the body went out, which decides whether follow-up work may
  // run; the error itself has been shown by then.
  co_return sent.has_value();
}

// The turn of a post in its conversation, taken where the order of the posts is known.
OrderedTurns::Turn post_turn(const SessionPtr& session, Uuid conversation_id) {
  // The conversation id in its text form is the key, so posts to one conversation share one line.
  return session->post_turns.take(conversation_id.to_string());
}

// A control body goes by a task of its own: its post may wait for the node, the loop may not.
asio::awaitable<void> control_task(SessionPtr session, EmitPair out, Uuid conversation_id, std::string body,
                                   std::optional<std::int64_t> deleted, OrderedTurns::Turn turn) {
  // Nothing is sent before the turn comes: an edit or deletion must not overtake an earlier post
  // in the same conversation.
  co_await turn.wait();
  auto sending = send_control(session, out, conversation_id, std::move(body));
  const bool sent = co_await std::move(sending);
  // The turn ends once the post is settled, sent or not, so that removing attachments below does
  // not hold back the next post.
  turn.end();
  if (!sent || !deleted) co_return;
  // Only a deletion fills `deleted`. The removal waits for a successful post, so a deletion that
  // failed leaves the attachments in place.
  auto removing = remove_deleted_attachments(session, conversation_id, {DeletionItem{*deleted, session->user_id}});
  co_await std::move(removing);
}

// The end of one message's delivery as the interface sees it. A message sent from the composer
// is shown as before (with its reply and link preview); one queued by an earlier run or sent
// again goes the way of a fetched message, which reads its body.
void delivered(const SessionPtr& session, const EmitPair& out, const Sender<BackendWake>& wake,
               const session::QueuedMessage& queued, const session::SentMessage& sent,
               const std::optional<command::SendText>& typed, const asio::any_io_executor& tasks) {
  // The queue holds the conversation id as text. When it does not parse there is no conversation
  // to address an event to, and nothing is shown.
  const std::optional<Uuid> conversation = common::parse_uuid(queued.conversation_id);
  if (!conversation) return;
  // The entry shown under its queue id is withdrawn first; the message then appears under the id
  // it got by being sent.
  emit(out, event::Outgoing{*conversation, queued.id, {}, event::Outgoing::State::kGone});
  // A fetch found it stored first and has shown it.
  if (sent.came_back) return;
  if (!typed) {
    // Without the command, only the raw queued text is known here. It goes back to the loop with
    // the own user as its author, so that replies and other special bodies are read there.
    session::FetchedMessage own{session->user_id, sent.id, queued.text, sent.stored};
    (void)wake.send(wake::FetchedMessages{*conversation, {std::move(own)}, session});
    return;
  }
  // The typed text is shown, not the queued one, which for a reply is the body made by reply_body.
  // The message comes before the author and reply events, since those refer to it by `sent.id`.
  emit(out, event::NewMessages{*conversation, {ChatMessage{sent.id, displayed(typed->text, true)}}, false});
  emit(out, event::MessageAuthor{*conversation, session->user_id, sent.id});
  if (typed->reply_to) emit(out, event::ReplyTo{*conversation, sent.id, *typed->reply_to});
  // Looking for a link here spares a task for texts that have none.
  if (typed->link_preview && common::find_link(typed->text)) {
    (void)session->tasks.spawn(tasks, link_preview_task(session, out, *conversation, sent.id, typed->text));
  }
}

// Posts one queued message when its turn comes and shows how that ended. `typed` is the composer's
// command, or nothing for a message sent again or left by an earlier run; it decides how
// `delivered` shows the result. The turn has no early end here and lives as long as the
// coroutine's frame.
asio::awaitable<void> delivery_task(SessionPtr session, EmitPair out, Sender<BackendWake> wake,
                                    session::QueuedMessage queued, std::optional<command::SendText> typed,
                                    OrderedTurns::Turn turn) {
  co_await turn.wait();
  // The executor this task runs on is kept so that a link preview can be spawned on it later.
  auto tasks = co_await asio::this_coro::executor;
  auto delivering = session::deliver_queued_message(session, queued, typed.has_value());
  auto sent = co_await std::move(delivering);
  // Once the session has ended, neither success nor failure is shown for it.
  if (session->ended()) co_return;
  if (!sent.has_value()) {
    const std::optional<Uuid> conversation = common::parse_uuid(queued.conversation_id);
    // The entry stays visible with its text under the same queue id, which is the id that sending
    // again or dropping it will name.
    if (conversation) emit(out, event::Outgoing{*conversation, queued.id, displayed(queued.text, true), event::Outgoing::State::kNotSent});
    emit_error(out, sent.error());
    co_return;
  }
  delivered(session, out, wake, queued, *sent, typed, tasks);
}

// The queued messages of an earlier run, one after the other, in the order they were written.
asio::awaitable<void> resume_task(SessionPtr session, EmitPair out, Sender<BackendWake> wake,
                                  std::vector<std::pair<session::QueuedMessage, OrderedTurns::Turn>> queued) {
  // A message that fails is shown as not sent by its own delivery_task, and the loop goes on with
  // the next. Each carries the turn taken for it before this task was spawned.
  for (auto& [q, turn] : queued) {
    auto delivering = delivery_task(session, out, wake, std::move(q), std::nullopt, std::move(turn));
    co_await std::move(delivering);
  }
}

}  // namespace

// Keeps the order of the rows and passes on only the id and the peer's name.
std::vector<ConversationEntry> conversation_entries(const std::vector<session::LocalConversation>& rows) {
  std::vector<ConversationEntry> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(ConversationEntry{row.id, row.peer_username});
  return out;
}


asio::awaitable<void> handle(LoopState& state, command::StartConversation c) {
  if (!state.session) co_return;
  // A copy of the handle keeps this work on one session, even if `state.session` changes during an
  // await.
  SessionPtr session = state.session;
  auto starting = start_conversation(session, c.usernames, c.voice_encrypted);
  auto started = co_await std::move(starting);
  if (!started.has_value()) {
    emit_error(state.emit, started.error());
    co_return;
  }
  // The id of the started conversation is not passed on; the interface learns of it from the
  // renewed list.
  auto announcing = announce_conversations(state, session);
  co_await std::move(announcing);
}

asio::awaitable<void> handle(LoopState& state, command::SendText c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  // The reply is wrapped into the body only, while `c.text` stays plain for display.
  std::string body = c.reply_to ? reply_body(*c.reply_to, c.text) : c.text;
  // Queued before it is shown: a text that cannot be queued gives an error and no outgoing entry.
  auto queuing = session::queue_message(session, c.conversation_id, std::move(body));
  auto queued = co_await std::move(queuing);
  if (!queued.has_value()) {
    emit_error(state.emit, queued.error());
    co_return;
  }
  emit(state.emit, event::Outgoing{c.conversation_id, queued->id, displayed(c.text, true)});
  // Taken here and not inside the task, because the place among the posts is fixed by the order of
  // handling, not by when a task happens to start.
  OrderedTurns::Turn turn = post_turn(session, c.conversation_id);
  (void)session->tasks.spawn(state.context.tasks, delivery_task(session, state.emit, state.wake, std::move(*queued),
                                                                std::move(c), std::move(turn)));
}

asio::awaitable<void> handle(LoopState& state, command::ResendMessage c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  // The queue is read again, as the message may have been settled since the interface showed it.
  auto listing = session::queued_messages(session);
  auto queued = co_await std::move(listing);
  if (!queued.has_value()) {
    emit_error(state.emit, queued.error());
    co_return;
  }
  auto found = std::find_if(queued->begin(), queued->end(), [&](const session::QueuedMessage& q) { return q.id == c.queued_id; });
  if (found == queued->end()) {
    // Settled or given up meanwhile: nothing is on its way any more.
    emit(state.emit, event::Outgoing{c.conversation_id, c.queued_id, {}, event::Outgoing::State::kGone});
    co_return;
  }
  // Shown as on its way again. Its turn is taken now, so it goes behind the posts already waiting
  // in this conversation and not back to its old place.
  emit(state.emit, event::Outgoing{c.conversation_id, found->id, displayed(found->text, true)});
  (void)session->tasks.spawn(state.context.tasks, delivery_task(session, state.emit, state.wake, std::move(*found),
                                                                std::nullopt, post_turn(session, c.conversation_id)));
}

asio::awaitable<void> handle(LoopState& state, command::DropQueuedMessage c) {
  if (!state.session) co_return;
  auto dropping = session::drop_queued_message(state.session, c.queued_id);
  auto dropped = co_await std::move(dropping);
  if (!dropped.has_value()) {
    emit_error(state.emit, dropped.error());
    co_return;
  }
  // Withdrawn only after the drop succeeded; on failure the entry stays in view beside the error.
  emit(state.emit, event::Outgoing{c.conversation_id, c.queued_id, {}, event::Outgoing::State::kGone});
}

asio::awaitable<void> resume_queued_messages(LoopState& state, SessionPtr session) {
  auto listing = session::queued_messages(session);
  auto queued = co_await std::move(listing);
  // A queue that cannot be read is passed over silently.
  if (!queued.has_value()) co_return;
  std::vector<std::pair<session::QueuedMessage, OrderedTurns::Turn>> messages;
  for (session::QueuedMessage& q : *queued) {
    // A call signal of an earlier run speaks of a call that is over.
    if (crypto::decode_call_signal(q.text).has_value()) {
      // The result is ignored: the signal is skipped either way, and if it is still queued, the
      // next resume meets it again.
      auto dropping = session::drop_queued_message(session, q.id);
      (void)co_await std::move(dropping);
      continue;
    }
    const std::optional<Uuid> conversation = common::parse_uuid(q.conversation_id);
    // Such a message is neither shown nor posted, but it is not dropped from the queue.
    if (!conversation) continue;
    emit(state.emit, event::Outgoing{*conversation, q.id, displayed(q.text, true)});
    // The turns are taken in queue order before the common task is spawned, so a text written
    // afterwards in the same conversation waits behind these.
    OrderedTurns::Turn turn = post_turn(session, *conversation);
    messages.emplace_back(std::move(q), std::move(turn));
  }
  if (messages.empty()) co_return;
  (void)session->tasks.spawn(state.context.tasks, resume_task(session, state.emit, state.wake, std::move(messages)));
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
    // The call returns only an id, not whether the conversation is new, so the list is sent again
    // in both cases.
    auto announcing = announce_conversations(state, session);
    co_await std::move(announcing);
  }
  // Filled by position in the order ForwardRequest declares. The target and the own user id have
  // the same type, so swapping them would still compile.
  ForwardRequest request{target,         session->user_id,         std::move(c.sender_name),
                         std::move(c.body), c.source_conversation_id, c.sender_id};
  (void)session->tasks.spawn(state.context.tasks, forward_task(session, state.emit, std::move(request)));
}

// The body and the turn are arguments of control_task, so both are made here, in the handler,
// before the task can run.
asio::awaitable<void> handle(LoopState& state, command::React c) {
  if (!state.session) co_return;
  (void)state.session->tasks.spawn(state.context.tasks, control_task(state.session, state.emit, c.conversation_id,
                                                                     reaction_body(c.message_id, c.emoji, c.add), std::nullopt, post_turn(state.session, c.conversation_id)));
}

// Only a failure is shown from here; a successful edit emits nothing.
asio::awaitable<void> handle(LoopState& state, command::EditMessage c) {
  if (!state.session) co_return;
  (void)state.session->tasks.spawn(state.context.tasks, control_task(state.session, state.emit, c.conversation_id,
                                                                     edit_body(c.message_id, c.text), std::nullopt, post_turn(state.session, c.conversation_id)));
}

// The message id goes along twice: inside the body for the other side, and as `deleted`, which
// lets control_task remove the attachments after the post.
asio::awaitable<void> handle(LoopState& state, command::DeleteMessage c) {
  if (!state.session) co_return;
  (void)state.session->tasks.spawn(state.context.tasks, control_task(state.session, state.emit, c.conversation_id,
                                                                     delete_body(c.message_id), c.message_id, post_turn(state.session, c.conversation_id)));
}

}  // namespace ravik::backend
