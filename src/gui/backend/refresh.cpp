// The periodic upkeep: welcomes into new conversations, conversations that disappeared, the
// messages the push missed, devices in the groups that no longer belong there, a history sent
// for this device, and the history requests of the account's other devices.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "core/session/groups.h"
#include "core/session/history.h"
#include "core/session/history_transfers.h"
#include "core/session/servers.h"
#include "core/session/stray_leaves.h"
#include "core/wire/node_errors.h"
#include "gui/backend/fetched.h"
#include "gui/backend/history_replay.h"
#include "gui/backend/history_transfer.h"
#include "gui/backend/listener.h"
#include "gui/backend/messages.h"
#include "gui/backend/report.h"
#include "i18n/i18n.h"

namespace ravik::backend {

namespace {

using session::SessionPtr;

asio::awaitable<void> announce_servers(LoopState& state, SessionPtr session) {
  auto listing = session::list_servers(session);
  auto servers = co_await std::move(listing);
  if (servers.has_value()) emit(state.emit, event::Servers{std::move(*servers)});
}

// False when the account key changed elsewhere: the loop is then signed out.
asio::awaitable<bool> accept_welcomes(LoopState& state, SessionPtr session) {
  auto accepting = session::accept_pending_welcomes(session);
  auto accepted = co_await std::move(accepting);
  if (!accepted.has_value()) {
    if (!wire::is_account_key_changed(accepted.error())) co_return true;
    end_session(state);
    emit(state.emit, event::AccountKeyChanged{});
    co_return false;
  }
  if (accepted->empty()) co_return true;
  auto listing = session::local_conversations(session);
  auto rows = co_await std::move(listing);
  if (rows.has_value()) emit(state.emit, event::Conversations{conversation_entries(*rows)});
  auto announcing = announce_servers(state, session);
  co_await std::move(announcing);
  co_return true;
}

// Announces the conversation list when its set of ids changed since the last refresh, the
// removed ones first.
asio::awaitable<void> announce_changes(LoopState& state, SessionPtr session, const std::vector<ConversationEntry>& list) {
  std::unordered_set<Uuid, wire::UuidHash> now;
  for (const auto& c : list) now.insert(c.conversation_id);
  if (state.known_conversations && *state.known_conversations == now) co_return;
  std::vector<Uuid> removed;
  if (state.known_conversations) {
    for (const Uuid& id : *state.known_conversations) {
      if (!now.contains(id)) removed.push_back(id);
    }
  }
  state.known_conversations = std::move(now);
  if (!removed.empty()) {
    emit(state.emit, event::RemovedFromConversations{std::move(removed)});
    auto announcing = announce_servers(state, session);
    co_await std::move(announcing);
  }
  emit(state.emit, event::Conversations{list});
}

// Tells the interface when the users whose devices do not belong in a conversation's group
// changed: who they are while any are left, and an empty list once they are gone.
void report_stray_members(LoopState& state, const ConversationEntry& conversation, std::vector<std::string> users) {
  auto known = state.stray_members.find(conversation.conversation_id);
  const std::vector<std::string> before = known == state.stray_members.end() ? std::vector<std::string>{} : known->second;
  if (before == users) return;
  if (users.empty()) {
    state.stray_members.erase(conversation.conversation_id);
  } else {
    state.stray_members[conversation.conversation_id] = users;
  }
  emit(state.emit, event::StrayMembers{conversation.conversation_id, std::move(users)});
}

// Leaves that no longer belong in the groups: taken out where this account may, reported
// where they stay.
asio::awaitable<void> tidy_groups(LoopState& state, SessionPtr session, const std::vector<ConversationEntry>& list) {
  auto devices = std::make_shared<session::DeviceKeysCache>();
  for (const ConversationEntry& conversation : list) {
    auto tidying = session::tidy_group_leaves(session, conversation.conversation_id, devices);
    auto stray = co_await std::move(tidying);
    if (!stray.has_value()) continue;
    report_stray_members(state, conversation, std::move(*stray));
  }
}

struct FetchedBatch {
  Uuid conversation_id;
  Result<std::vector<session::FetchedMessage>> messages;
};

asio::awaitable<void> fetch_into(SessionPtr session, Uuid conversation_id, Sender<FetchedBatch> out) {
  auto fetching = fetch_conversation_batch(session, conversation_id);
  Result<std::vector<session::FetchedMessage>> batch = co_await std::move(fetching);
  out.send(FetchedBatch{conversation_id, std::move(batch)});
}

std::string with_count(std::string_view id, std::size_t n) {
  return i18n::format_message(i18n::current_language(), id, {{"n", std::to_string(n)}});
}

// A history sent for this device: imported, then the whole history shown anew.
asio::awaitable<void> receive_history(LoopState& state, SessionPtr session, const std::vector<ConversationEntry>& listed) {
  auto polling = poll_history_transfer(session);
  HistoryOutcome outcome = co_await std::move(polling);
  if (auto* failed = std::get_if<history_outcome::Failed>(&outcome)) {
    emit(state.emit, event::HistoryTransferStatus{
                         i18n::format_message(i18n::current_language(), "gui-backend-spawn-backend-24",
                                              {{"e", wire::error_text(failed->error)}}),
                         true});
    co_return;
  }
  const auto* imported = std::get_if<history_outcome::Imported>(&outcome);
  if (imported == nullptr) co_return;
  auto rereading = session::local_conversations(session);
  auto rows = co_await std::move(rereading);
  const std::vector<ConversationEntry> now = rows.has_value() ? conversation_entries(*rows) : listed;
  emit(state.emit, event::Conversations{now});
  emit(state.emit, event::MessagesCleared{});
  auto replaying = replay_history(now, session, state.emit, state.context.tasks);
  co_await std::move(replaying);
  emit(state.emit, event::HistoryTransferStatus{with_count("gui-backend-spawn-backend-22", imported->messages), true});
  emit(state.emit, info_status("gui-backend-spawn-backend-23", {{"n", std::to_string(imported->messages)}}));
}

}  // namespace

asio::awaitable<void> handle(LoopState& state, command::Refresh) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  auto welcoming = accept_welcomes(state, session);
  if (!co_await std::move(welcoming)) co_return;

  auto leveling = session::notification_levels(session);
  auto levels = co_await std::move(leveling);
  if (levels.has_value()) emit(state.emit, event::NotificationLevels{std::move(*levels)});
  auto reading_dnd = session::dnd_until(session);
  auto dnd = co_await std::move(reading_dnd);
  if (dnd.has_value()) emit(state.emit, event::DoNotDisturb{std::move(*dnd)});
  auto modes = fetch_voice_unencrypted(session, state.emit);
  co_await std::move(modes);

  auto listing = session::local_conversations(session);
  auto rows = co_await std::move(listing);
  if (!rows.has_value()) co_return;
  const std::vector<ConversationEntry> list = conversation_entries(*rows);
  auto announcing = announce_changes(state, session, list);
  co_await std::move(announcing);

  // Every conversation is fetched at once (the node's answers awaited together, their processing
  // one batch at a time); each batch is handled here as it comes.
  auto [batches_tx, batches_rx] = make_channel<FetchedBatch>();
  std::size_t asked = 0;
  for (const ConversationEntry& conversation : list) {
    if (session->tasks.spawn(state.context.tasks, fetch_into(session, conversation.conversation_id, batches_tx))) ++asked;
  }
  // Only the fetches hold senders now: once each has sent, the channel ends.
  { auto dropped = std::move(batches_tx); }
  for (std::size_t got = 0; got < asked; ++got) {
    auto receiving = batches_rx.recv();
    std::optional<FetchedBatch> fetched = co_await std::move(receiving);
    if (!fetched) break;  // the session ended and took the fetches with it
    if (!fetched->messages) continue;
    auto handling = handle_fetched_messages(state, wake::FetchedMessages{fetched->conversation_id, std::move(*fetched->messages)});
    co_await std::move(handling);
  }

  auto tidying = tidy_groups(state, session, list);
  co_await std::move(tidying);

  auto receiving = receive_history(state, session, list);
  co_await std::move(receiving);

  auto asking = session::history_requests_with_codes(session);
  auto requests = co_await std::move(asking);
  if (!requests.has_value() || requests->empty()) co_return;
  emit(state.emit, history_requests_event(std::move(*requests)));
}

}  // namespace ravik::backend
