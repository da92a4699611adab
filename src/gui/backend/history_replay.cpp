/*
 * Turns stored conversation history into the window events that live messages produce, and
 * separately reports the conversations listed by the node as having unencrypted voice. Both replay
 * entry points go through one page routine, which loads a page, sorts its messages into parts,
 * starts attachment downloads and emits the results in order. The conversation list and the
 * emitter are taken by reference, so the caller must keep them alive until the awaited coroutine
 * ends.
 */
#include "gui/backend/history_replay.h"

#include <iostream>
#include <optional>
#include <utility>

#include "core/net/endpoints_node_info.h"
#include "core/session/history.h"
#include "gui/backend/fetched.h"

namespace ravik::backend {

namespace {

// One page of a conversation's stored history, with the per-message events of live messages;
// false when it could not be read.
asio::awaitable<bool> replay_page(Uuid conversation_id, std::optional<std::int64_t> before,
                                  session::SessionPtr session, const EmitPair& out, asio::any_io_executor tasks) {
  auto loading = session::load_history_page(session, conversation_id, kHistoryPageRows, before);
  auto page = co_await std::move(loading);
  if (!page.has_value()) {
    std::cerr << "[history] не смог прочитать историю " << conversation_id.to_string() << ": "
              << page.error().text() << "\n";
    co_return false;
  }
  const std::vector<session::FetchedMessage>& history = page->messages;
  if (history.empty()) {
    // A page of blocked senders only still tells the window that earlier ones are stored.
    if (page->earlier_before) emit(out, event::HistoryMessages{conversation_id, {}, page->earlier_before});
    // An empty page counts as a success; only a failed load gives false.
    co_return true;
  }
  const std::vector<LinkPreviewItem> previews = collect_link_previews(history);
  const std::vector<CallModeItem> notes = collect_call_mode_notes(history);
  const FetchedBatchParts parts = classify_fetched(session->user_id, history);
  // The ids are collected apart because the times step takes the vector over, while the messages
  // are still needed for the details.
  std::vector<std::int64_t> ids;
  ids.reserve(parts.messages.size());
  for (const auto& m : parts.messages) ids.push_back(m.id);
  start_attachment_downloads(tasks, session, parts.messages);
  // The messages go out first, since the notes, times and details that follow refer to them by id.
  emit(out, event::HistoryMessages{conversation_id, parts.messages, page->earlier_before});
  for (const auto& n : notes) emit(out, event::CallModeNote{conversation_id, n.message_id, n.sender_id, n.encrypted});
  auto timing = send_message_times(session, std::move(ids), out, conversation_id);
  co_await std::move(timing);
  emit_message_details(out, conversation_id, parts, previews);
  co_return true;
}

}  // namespace

asio::awaitable<void> replay_history(const std::vector<ConversationEntry>& conversations,
                                     session::SessionPtr session, const EmitPair& out, asio::any_io_executor tasks) {
  for (const ConversationEntry& conversation : conversations) {
    // Pages are replayed one after another and the result is dropped: if the second of three
    // conversations cannot be read, the third is still replayed.
    auto replaying = replay_page(conversation.conversation_id, std::nullopt, session, out, tasks);
    (void)co_await std::move(replaying);
  }
}

asio::awaitable<void> replay_earlier_history(Uuid conversation_id, std::int64_t before_id,
                                             session::SessionPtr session, const EmitPair& out,
                                             asio::any_io_executor tasks) {
  auto replaying = replay_page(conversation_id, before_id, session, out, tasks);
  (void)co_await std::move(replaying);
}

asio::awaitable<void> fetch_voice_unencrypted(session::SessionPtr session, const EmitPair& out) {
  auto asking = session::with_token_retry<std::optional<std::vector<Uuid>>>(session, [session](std::string token) {
    return net::api_get_voice_unencrypted_conversations(session->api, std::move(token));
  });
  auto ids = co_await std::move(asking);
  // A node without the list (404) tells nothing either.
  if (!ids.has_value() || !ids->has_value()) co_return;
  // The outer value is the request's result, the inner one the optional list. An empty list passes
  // the check above and is still emitted.
  emit(out, event::VoiceUnencryptedConversations{std::move(**ids)});
}

}  // namespace ravik::backend
