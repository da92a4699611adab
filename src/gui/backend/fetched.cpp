/*
 * Turns a batch of fetched messages from one conversation into interface events and changes to the
 * call state. handle_fetched_messages drives it: several helpers scan the raw batch for one kind
 * of note each, while classify_fetched splits it into the parts that the remaining steps use. The
 * awaited steps run one at a time, so events leave in the order of the code. The helpers share the
 * loop state, whose voice part is changed by call signals and read again when speakers are
 * published.
 */
#include "gui/backend/fetched.h"

#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/mention.h"
#include "core/net/endpoints_activity.h"
#include "core/session/history.h"
#include "core/session/servers.h"
#include "core/store/store.h"
#include "core/wire/markers.h"
#include "core/wire/notes.h"
#include "gui/backend/attachments.h"
#include "gui/backend/call_commands.h"
#include "gui/backend/moderation_refresh.h"
#include "gui/backend/room.h"
#include "i18n/i18n.h"

namespace ravik::backend {

namespace {

using session::FetchedMessage;
// A sender's answer to the mass-mention question; none when the node could not be asked.
using MentionCache = UuidMap<std::optional<wire::MassMentionCheck>>;

// Each note becomes its own event, but the conversation's mode is taken from the session's answer
// and not from the last note, as a batch can hold several. If that question fails, the notes are
// still shown, while the mode event and the room restart are left out.
asio::awaitable<void> note_call_modes(LoopState& state, session::SessionPtr session, const Uuid& conversation_id,
                                      const std::vector<FetchedMessage>& messages) {
  const std::vector<CallModeItem> notes = collect_call_mode_notes(messages);
  for (const auto& n : notes) {
    emit(state.emit, event::CallModeNote{conversation_id, n.message_id, n.sender_id, n.encrypted});
  }
  if (notes.empty()) co_return;
  auto asking = session::voice_encrypted(session, conversation_id);
  auto encrypted = co_await std::move(asking);
  if (!encrypted.has_value()) co_return;
  emit(state.emit, event::VoiceEncryptionChanged{*encrypted, conversation_id});
  restart_room_for_mode(state, conversation_id, *encrypted);
}

// Emits one event per note, so a sender with two notes in the batch is reported twice. The member
// list is fetched once, and only when another user sent such a note. If it cannot be fetched, or
// the sender is not in it, the name stays the catalogue's fallback text.
asio::awaitable<void> note_key_changes(LoopState& state, session::SessionPtr session, const Uuid& conversation_id,
                                       const std::vector<FetchedMessage>& messages) {
  std::vector<Uuid> senders;
  for (const auto& m : messages) {
    if (m.sender_user_id != session->user_id && wire::is_key_change_note(m.text)) senders.push_back(m.sender_user_id);
  }
  if (senders.empty()) co_return;
  auto listing = session::conversation_members(session, conversation_id);
  auto members = co_await std::move(listing);
  for (const Uuid& sender : senders) {
    std::string name(i18n::tr("gui-backend-handle-fetched-messages-1"));
    if (members.has_value()) {
      for (const auto& [id, username] : *members) {
        if (id == sender) {
          name = username;
          break;
        }
      }
    }
    emit(state.emit, event::ContactKeyChanged{std::move(name), conversation_id});
  }
}

// One moderated marker is enough, because the caller then refreshes the deletions once for the
// whole conversation.
bool has_moderated_deletion(const std::vector<FetchedMessage>& messages) {
  for (const auto& m : messages) {
    auto marker = wire::parse_delete_marker(m.text);
    if (marker && marker->moderated) return true;
  }
  return false;
}

// Emits at most one call event per batch. The first ring from another user ends the scan even when
// it is suppressed because this device is already in that conversation's room.
void note_incoming_call(LoopState& state, const Uuid& own_id, const Uuid& conversation_id,
                        const std::vector<FetchedMessage>& messages) {
  for (const auto& m : messages) {
    if (m.sender_user_id == own_id || !is_ring_note(m.text)) continue;
    const bool in_that_call = state.voice.room && state.voice.room->conversation_id == conversation_id;
    if (!in_that_call) emit(state.emit, event::IncomingCall{conversation_id});
    return;
  }
}

void note_new_devices(LoopState& state, session::Session& session) {
  for (auto& notice : session::take_pending_list(session)) {
    // Compared before the username is moved into the event below; afterwards its content could not
    // be relied on.
    const bool own = notice.username == session.username;
    emit(state.emit, event::NewDevice{std::move(notice.username), notice.conversation_id, own, notice.unverified});
  }
}

// A failed question becomes an empty answer, which mentions_me treats like a refusal: the message
// then counts only if it names the user directly.
asio::awaitable<std::optional<wire::MassMentionCheck>> ask_mass_mention(session::SessionPtr session,
                                                                        Uuid conversation_id, Uuid sender) {
  auto asking = session::with_token_retry<wire::MassMentionCheck>(
      session, [session, conversation_id, sender](std::string token) {
        return net::api_get_conversation_mass_mention(session->api, std::move(token), conversation_id, sender);
      });
  auto answer = co_await std::move(asking);
  if (!answer.has_value()) co_return std::nullopt;
  co_return std::move(*answer);
}

// Whether any message of another user mentions this user: by name without asking anyone, or
// by a mass mention or role the node allows that sender. Each sender is asked at most once.
asio::awaitable<bool> mentions_me(session::SessionPtr session, const Uuid& conversation_id,
                                  const FetchedBatchParts& parts) {
  // Lives for one batch and keeps failed answers too. If one sender has three messages that reach
  // the lookup, the first asks the node and the other two reuse the answer, even when it is empty.
  MentionCache asked;
  for (const ChatMessage& item : parts.messages) {
    const AuthorPair* author = nullptr;
    for (const auto& a : parts.authors) {
      if (a.message_id == item.id) {
        author = &a;
        break;
      }
    }
    // A message without an author pair cannot be attributed, so it is skipped just like the user's
    // own.
    if (author == nullptr || author->sender_id == session->user_id) continue;
    if (common::mentions_keyword(item.text, session->username)) co_return true;
    // Placed before the lookup so that a message failing this test costs no request to the node.
    if (!common::contains_at(item.text)) continue;
    auto found = asked.find(author->sender_id);
    if (found == asked.end()) {
      auto asking = ask_mass_mention(session, conversation_id, author->sender_id);
      auto answer = co_await std::move(asking);
      found = asked.emplace(author->sender_id, std::move(answer)).first;
    }
    const std::optional<wire::MassMentionCheck>& check = found->second;
    if (!check || !check->allowed) continue;
    if (common::mentions_everyone(item.text)) co_return true;
    // The role is optional in the answer; without one, only the mention of everyone can still
    // match.
    if (check->my_role && common::mentions_keyword(item.text, *check->my_role)) co_return true;
  }
  co_return false;
}

// Gives the word for the log line by the alternative's position, so reordering the signal's
// variant changes the words without a compile error. Every index above 2 reads as presence.
const char* signal_kind(const decltype(crypto::CallSignal::value)& value) {
  switch (value.index()) {
    case 0:
      return "invite";
    case 1:
      return "answer";
    case 2:
      return "leave";
    default:
      return "presence";
  }
}

// Handles signals in batch order with one time for all of them. Signals from the user's own
// account do not reach take_call_signal: presence stamps the conversation, leave erases the stamp,
// and the other kinds are dropped. So presence followed by leave ends with no entry, while leave
// followed by presence ends with one stamped now.
void route_call_signals(LoopState& state, const Uuid& own_id, const Uuid& conversation_id,
                        const std::vector<ReceivedSignal>& signals) {
  const SteadyTime now = std::chrono::steady_clock::now();
  for (const auto& received : signals) {
    const auto& value = received.signal.value;
    const Uuid from = std::visit([](const auto& s) { return s.from; }, value);
    // The signal names its own sender; only the member MLS authenticated may be that sender,
    // or any member could speak for another in the call.
    if (from != received.sender_id) {
      std::cerr << "[room] сигнал звонка " << signal_kind(value) << " от имени " << from.to_string()
                << " пришёл от " << received.sender_id.to_string() << " в беседе " << conversation_id.to_string()
                << ", отброшен\n";
      continue;
    }
    if (from == own_id) {
      if (std::holds_alternative<crypto::CallSignal::Leave>(value)) state.voice.own_device_calls.erase(conversation_id);
      if (std::holds_alternative<crypto::CallSignal::Presence>(value)) state.voice.own_device_calls[conversation_id] = now;
      continue;
    }
    take_call_signal(state, conversation_id, received.signal);
  }
}

}  // namespace

// Keeps the batch order; the id in each item is that of the note itself.
std::vector<CallModeItem> collect_call_mode_notes(const std::vector<FetchedMessage>& messages) {
  std::vector<CallModeItem> out;
  for (const auto& m : messages) {
    if (auto note = wire::parse_voice_mode_note(m.text)) out.push_back(CallModeItem{m.sender_user_id, m.id, note->encrypted});
  }
  return out;
}

std::vector<LinkPreviewItem> collect_link_previews(const std::vector<FetchedMessage>& messages) {
  std::vector<LinkPreviewItem> out;
  for (const auto& m : messages) {
    auto marker = common::parse_preview_message(m.text);
    if (!marker) continue;
    common::Preview preview{std::move(marker->url), std::move(marker->title), std::move(marker->description),
                            std::move(marker->site), std::move(marker->image)};
    // The message id comes from the marker and names the message the preview belongs to, not the
    // one that carried it. The sender is the one who sent the marker.
    out.push_back(LinkPreviewItem{m.sender_user_id, marker->message_id, std::move(preview)});
  }
  return out;
}

void start_attachment_downloads(const asio::any_io_executor& tasks, const session::SessionPtr& session,
                                const std::vector<ChatMessage>& messages) {
  for (const auto& m : messages) {
    if (auto file = displayed_file_ref(m.text)) ensure_file_downloaded(tasks, session, std::move(*file));
  }
}

// Events go out grouped by kind, not in batch order: a message both edited and deleted in one
// batch yields the edit first and the deletion later, whichever came first.
void emit_message_details(const EmitPair& out, const Uuid& conversation_id, const FetchedBatchParts& parts,
                          const std::vector<LinkPreviewItem>& previews) {
  for (const auto& a : parts.authors) emit(out, event::MessageAuthor{conversation_id, a.sender_id, a.message_id});
  for (const auto& r : parts.reactions) {
    emit(out, event::Reaction{r.emoji, conversation_id, r.message_id, r.sender_id, r.add});
  }
  for (const auto& e : parts.edits) emit(out, event::MessageEdited{e.text, conversation_id, e.message_id, e.sender_id});
  for (const auto& p : previews) emit(out, event::LinkPreview{conversation_id, p.message_id, p.sender_id, p.preview});
  for (const auto& d : parts.deletions) emit(out, event::MessageDeleted{conversation_id, d.sender_id, d.message_id});
  for (const auto& l : parts.reply_links) emit(out, event::ReplyTo{conversation_id, l.message_id, l.reply_to});
}

// Reads the times from the local store; a failed read or an empty result emits nothing. The ids
// are owned by the coroutine, but the emit pair is held by reference and must outlive it.
asio::awaitable<void> send_message_times(session::SessionPtr session, std::vector<std::int64_t> ids,
                                         const EmitPair& out, common::Uuid conversation_id) {
  auto reading = store::message_times(*session->store, conversation_id.to_string(), std::move(ids));
  auto rows = co_await std::move(reading);
  if (!rows.has_value()) co_return;
  event::MessageTimes times{conversation_id, {}};
  for (auto& row : *rows) times.times.emplace_back(row.id, std::move(row.created_at));
  if (!times.times.empty()) emit(out, std::move(times));
}

asio::awaitable<void> handle_fetched_messages(LoopState& state, wake::FetchedMessages batch) {
  session::SessionPtr session = state.session;
  if (!session) co_return;
  const Uuid conversation_id = batch.conversation_id;
  const Uuid own_id = session->user_id;
  // The helpers borrow this reference across their suspensions. It points into the batch held by
  // this coroutine's frame, so they must be awaited here and not spawned to run on their own.
  const std::vector<FetchedMessage>& messages = batch.messages;
  // This device's own queued messages, come back stored: no longer on their way.
  for (const FetchedMessage& m : messages) {
    if (m.queued_id) emit(state.emit, event::Outgoing{conversation_id, *m.queued_id, {}, event::Outgoing::State::kGone});
  }

  auto noting_modes = note_call_modes(state, session, conversation_id, messages);
  co_await std::move(noting_modes);
  auto noting_keys = note_key_changes(state, session, conversation_id, messages);
  co_await std::move(noting_keys);
  const bool moderated = has_moderated_deletion(messages);
  note_incoming_call(state, own_id, conversation_id, messages);
  const std::vector<LinkPreviewItem> previews = collect_link_previews(messages);
  const FetchedBatchParts parts = classify_fetched(own_id, messages);
  if (moderated) {
    auto refreshing = fetch_moderated_deletes(session, state.emit, conversation_id);
    co_await std::move(refreshing);
  }
  note_new_devices(state, *session);
  start_attachment_downloads(state.context.tasks, session, parts.messages);
  auto removing = remove_deleted_attachments(session, conversation_id, parts.deletions);
  co_await std::move(removing);

  if (!parts.messages.empty()) {
    std::vector<std::int64_t> ids;
    ids.reserve(parts.messages.size());
    for (const auto& m : parts.messages) ids.push_back(m.id);
    // The mention flag travels in the same event as the messages, so they are announced only after
    // this scan, which may wait for the node. Their times follow afterwards and refer to messages
    // already announced.
    auto scanning = mentions_me(session, conversation_id, parts);
    const bool mentioned = co_await std::move(scanning);
    emit(state.emit, event::NewMessages{conversation_id, parts.messages, mentioned});
    auto timing = send_message_times(session, std::move(ids), state.emit, conversation_id);
    co_await std::move(timing);
  }
  // Outside the condition above, because a batch may hold only reactions, edits or deletions and
  // no new message to show.
  emit_message_details(state.emit, conversation_id, parts, previews);
  route_call_signals(state, own_id, conversation_id, parts.call_signals);
  // Comes after the signals are routed, so that the speakers are worked out from the call state
  // this batch has left behind.
  publish_room_speakers(state.voice, state.emit, std::chrono::steady_clock::now());
}

}  // namespace ravik::backend
