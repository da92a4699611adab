/*
 * Turns commands from the interface into node requests and answers them with events. A handler
 * does nothing without a session; otherwise it sends its request through ask, which supplies the
 * token, and emits the result or, for most commands, a failure. Label lookups, typing and presence
 * are the exceptions: their failures pass in silence. Blocking and unblocking take a longer path,
 * since the session's own block set must be refreshed before the message history is cleared and
 * replayed. State is shared through the session, whose cached names and block set outlast a single
 * command.
 */
#include "gui/backend/profile.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "common/text.h"
#include "common/username.h"
#include "core/net/endpoints_activity.h"
#include "core/net/endpoints_identity.h"
#include "core/net/endpoints_users.h"
#include "core/session/history.h"
#include "core/session/servers.h"
#include "core/wire/node_errors.h"
#include "core/wire/user_lists.h"
#include "gui/backend/history_replay.h"
#include "gui/backend/messages.h"
#include "gui/backend/report.h"
#include "i18n/i18n.h"

namespace ravik::backend {

namespace {

using session::SessionPtr;

// One node request in the handlers' manner: the current token, and once more after a re-login.
template <class T, class Call>
AsyncResult<T> ask(const SessionPtr& session, Call call) {
  // The call may run twice, so it must leave what it captured intact. The lambdas given here pass
  // their captures on by copy, and a second run therefore sends the same values with a new token.
  return session::with_token_retry<T>(session, std::move(call));
}

// Checks the text locally, stores it on the node and brings the session's cached names in line.
// The result is the name the node kept, which may be none.
AsyncResult<std::optional<std::string>> set_display_name(SessionPtr session, std::string text) {
  const common::DisplayNameResult checked = common::display_name(text);
  // A refused text ends here with the check's own wording as the error; no request is sent and the
  // cached name stays as it was.
  if (const auto* refused = std::get_if<common::DisplayNameError>(&checked)) co_return fail(refused->text);
  // The node gets the text as typed; what it keeps is its answer.
  auto storing = ask<std::optional<std::string>>(session, [session, text](std::string token) {
    return net::api_put_users_display_name(session->api, std::move(token), text);
  });
  CO_TRY(std::optional<std::string> kept, co_await std::move(storing));
  // The cache takes the node's answer, not the typed text. This has to happen before returning,
  // because the SetDisplayName handler then emits a snapshot taken from the session.
  session::cache_display_name(*session, std::make_pair(session->user_id, kept));
  co_return kept;
}

// Asks for the names of all labels in one request, then rebuilds each label from the answer. The
// map is keyed by the label exactly as it was passed in, so a label given twice yields one entry.
AsyncResult<std::map<std::string, std::string>> resolve_display_labels(SessionPtr session,
                                                                     std::vector<std::string> labels) {
  std::vector<std::string> names = display_label_names(labels);
  // Nothing to look up means an empty map straight away, without a request.
  if (names.empty()) co_return std::map<std::string, std::string>{};
  auto asking = ask<wire::DisplayNames>(session, [session, names](std::string token) {
    return net::api_post_users_display_names(session->api, std::move(token), names);
  });
  CO_TRY(wire::DisplayNames found, co_await std::move(asking));
  std::map<std::string, std::string> out;
  for (const std::string& label : labels) {
    std::string rebuilt = rebuilt_label(label, found);
    // Only labels that changed are returned. With amy shown as Amy K, "bob, amy" maps to "bob, Amy
    // K", while a plain "bob" without a display name is left out.
    if (rebuilt != label) out[label] = std::move(rebuilt);
  }
  co_return out;
}

// After a block or an unblock: the failure alone, or the fresh list and the history replayed
// without (or again with) that user's messages.
asio::awaitable<void> after_block_change(LoopState& state, SessionPtr session, std::optional<Error> failure) {
  // On failure the shown messages and the block list stay untouched; only the status goes out.
  if (failure) {
    emit(state.emit, failure_status("gui-backend-after-block-change-1", *failure));
    co_return;
  }
  auto listing = session::list_blocks(session);
  auto blocked = co_await std::move(listing);
  // A failed listing only skips this event. The replay below still runs, as it depends on the
  // session and not on this list.
  if (blocked.has_value()) emit(state.emit, event::BlockedUsers{std::move(*blocked)});
  auto reading = session::local_conversations(session);
  auto rows = co_await std::move(reading);
  // Leaving before MessagesCleared matters: if the conversations can't be read, the messages
  // already on show stay, instead of being cleared with nothing to replace them.
  if (!rows.has_value()) co_return;
  emit(state.emit, event::MessagesCleared{});
  // The list outlives the replay, which keeps a reference to it.
  const std::vector<ConversationEntry> conversations = conversation_entries(*rows);
  auto replaying = replay_history(conversations, session, state.emit, state.context.tasks);
  co_await std::move(replaying);
}

// The change, then a listing so that the session's own set is the node's before anything else
// runs; the first failure of the two.
asio::awaitable<std::optional<Error>> change_blocks(SessionPtr session, AsyncResult<void> change) {
  auto changed = co_await std::move(change);
  // A refused change is returned without listing. An error from the listing below, by contrast,
  // comes after the node has already accepted the change.
  if (!changed.has_value()) co_return std::move(changed).error();
  auto listing = session::list_blocks(session);
  auto blocked = co_await std::move(listing);
  if (!blocked.has_value()) co_return std::move(blocked).error();
  co_return std::nullopt;
}

}  // namespace

std::vector<std::string> display_label_names(const std::vector<std::string>& labels) {
  std::vector<std::string> names;
  for (const std::string& label : labels) {
    for (std::string& piece : wire::split_list(label)) names.push_back(std::move(piece));
  }
  // std::unique drops only neighbouring duplicates, so equal names must first be sorted together:
  // "bob, amy" and "amy" give bob, amy, amy, then amy, amy, bob, and finally amy, bob.
  std::stable_sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::string rebuilt_label(const std::string& label, const wire::DisplayNames& names) {
  std::string out;
  for (const std::string& raw : wire::split_list(label)) {
    const std::string piece(common::trim_unicode_space(raw));
    if (piece.empty()) continue;
    // The separator depends on what has been written, not on the position, so skipped pieces leave
    // no stray commas: " amy, , bob" becomes "amy, bob" when neither has a display name.
    if (!out.empty()) out += ", ";
    auto it = names.find(piece);
    out += it == names.end() ? piece : it->second;
  }
  return out;
}

asio::awaitable<void> handle(LoopState& state, command::SetDisplayName c) {
  if (!state.session) co_return;
  // A copy held across the waits: the handler finishes on the session it began with, even if
  // state.session changes meanwhile.
  SessionPtr session = state.session;
  auto setting = set_display_name(session, std::move(c.name));
  auto kept = co_await std::move(setting);
  if (!kept.has_value()) {
    emit_error(state.emit, kept.error());
    co_return;
  }
  // Two events: the account's own name as the node kept it, then the session's names, which by now
  // include it.
  emit(state.emit, event::OwnDisplayName{std::move(*kept)});
  emit(state.emit, event::DisplayNames{session::session_mutex_snapshot(*session)});
}

asio::awaitable<void> handle(LoopState& state, command::FetchDisplayNames c) {
  if (!state.session) co_return;
  auto resolving = resolve_display_labels(state.session, std::move(c.labels));
  auto labels = co_await std::move(resolving);
  // Emitted even when the map is empty, which means that no label needs changing. After a failure
  // nothing is sent.
  if (labels.has_value()) emit(state.emit, event::UsernameDisplayNames{std::move(*labels)});
}

asio::awaitable<void> handle(LoopState& state, command::LoadEarlierMessages c) {
  if (!state.session) co_return;
  // The replay is handed the emitter and does its own reporting; this handler adds no event.
  auto replaying = replay_earlier_history(c.conversation_id, c.before_id, state.session, state.emit, state.context.tasks);
  co_await std::move(replaying);
}

asio::awaitable<void> handle(LoopState& state, command::FetchPinnedMessage c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  const Uuid conversation = c.conversation_id;
  auto asking = ask<std::optional<std::int64_t>>(session, [session, conversation](std::string token) {
    return net::api_get_conversation_pinned_message(session->api, std::move(token), conversation);
  });
  auto pinned = co_await std::move(asking);
  if (!pinned.has_value()) {
    emit_error(state.emit, pinned.error());
    co_return;
  }
  // An empty optional is a valid answer, not a failure: it says that nothing is pinned, in the
  // same form that UnpinMessage emits.
  emit(state.emit, event::PinnedMessage{*pinned, conversation});
}

asio::awaitable<void> handle(LoopState& state, command::PinMessage c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  const Uuid conversation = c.conversation_id;
  const std::int64_t message = c.message_id;
  auto pinning = ask<void>(session, [session, conversation, message](std::string token) {
    return net::api_put_conversation_pinned_message(session->api, std::move(token), conversation, message);
  });
  auto pinned = co_await std::move(pinning);
  if (!pinned.has_value()) {
    emit_error(state.emit, pinned.error());
    co_return;
  }
  // The request returns no value, so the event carries the id that was asked for, and only once
  // the node has accepted it.
  emit(state.emit, event::PinnedMessage{message, conversation});
}

asio::awaitable<void> handle(LoopState& state, command::UnpinMessage c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  const Uuid conversation = c.conversation_id;
  auto unpinning = ask<void>(session, [session, conversation](std::string token) {
    return net::api_delete_conversation_pinned_message(session->api, std::move(token), conversation);
  });
  auto unpinned = co_await std::move(unpinning);
  if (!unpinned.has_value()) {
    emit_error(state.emit, unpinned.error());
    co_return;
  }
  emit(state.emit, event::PinnedMessage{std::nullopt, conversation});
}

// The outcome is dropped on purpose: a typing signal that fails produces neither an error nor an
// event.
asio::awaitable<void> handle(LoopState& state, command::SendTyping c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  const Uuid conversation = c.conversation_id;
  auto telling = ask<void>(session, [session, conversation](std::string token) {
    return net::api_post_conversation_typing(session->api, std::move(token), conversation);
  });
  (void)co_await std::move(telling);
}

asio::awaitable<void> handle(LoopState& state, command::FetchTyping c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  const Uuid conversation = c.conversation_id;
  auto typing = ask<std::vector<Uuid>>(session, [session, conversation](std::string token) {
    return net::api_get_conversation_typing(session->api, std::move(token), conversation);
  });
  auto typists = co_await std::move(typing);
  if (typists.has_value()) emit(state.emit, event::TypingUsers{std::move(*typists), conversation});
  // Presence is asked for whatever became of the typing request, so one failing doesn't hold back
  // the other's event.
  auto presence = ask<std::vector<Uuid>>(session, [session, conversation](std::string token) {
    return net::api_get_conversation_presence(session->api, std::move(token), conversation);
  });
  auto present = co_await std::move(presence);
  if (present.has_value()) emit(state.emit, event::Presence{std::move(*present), conversation});
}

asio::awaitable<void> handle(LoopState& state, command::SetNotificationLevel c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  const Uuid conversation = c.conversation_id;
  auto setting = ask<void>(session, [session, conversation, level = c.level](std::string token) {
    return net::api_put_conversation_notifications(session->api, std::move(token), conversation, level);
  });
  auto set = co_await std::move(setting);
  if (!set.has_value()) {
    emit(state.emit, failure_status("gui-backend-spawn-backend-20", set.error()));
    co_return;
  }
  // The event carries the levels as a whole, so they are read again after the change. If that
  // reading fails, the change stands but no event goes out.
  auto reading = session::notification_levels(session);
  auto levels = co_await std::move(reading);
  if (levels.has_value()) emit(state.emit, event::NotificationLevels{std::move(*levels)});
}

asio::awaitable<void> handle(LoopState& state, command::SetDoNotDisturb c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  auto setting = ask<void>(session, [session, until = c.until](std::string token) {
    return net::api_put_account_dnd(session->api, std::move(token), until);
  });
  auto set = co_await std::move(setting);
  if (!set.has_value()) {
    emit(state.emit, failure_status("gui-backend-spawn-backend-21", set.error()));
    co_return;
  }
  auto reading = session::dnd_until(session);
  auto until = co_await std::move(reading);
  // When the reading fails, the value just accepted by the node is shown instead. It is still
  // intact in c because the request's lambda captured a copy.
  emit(state.emit, event::DoNotDisturb{until.has_value() ? std::move(*until) : std::move(c.until)});
}

asio::awaitable<void> handle(LoopState& state, command::FetchBlockedUsers) {
  if (!state.session) co_return;
  auto listing = session::list_blocks(state.session);
  auto blocked = co_await std::move(listing);
  if (!blocked.has_value()) {
    emit(state.emit, failure_status("gui-backend-spawn-backend-19", blocked.error()));
    co_return;
  }
  emit(state.emit, event::BlockedUsers{std::move(*blocked)});
}

asio::awaitable<void> handle(LoopState& state, command::BlockUser c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  std::optional<Error> failure;
  Result<std::string> name = session::parse_user_ref(*session, c.user_ref);
  // A reference that can't be parsed sends no request; its error goes through after_block_change
  // like a refusal by the node, so both are reported the same way.
  if (!name.has_value()) {
    failure = std::move(name).error();
  } else {
    auto blocking = ask<void>(session, [session, username = *name](std::string token) {
      return net::api_post_blocks(session->api, std::move(token), username);
    });
    auto changing = change_blocks(session, std::move(blocking));
    failure = co_await std::move(changing);
  }
  auto after = after_block_change(state, session, std::move(failure));
  co_await std::move(after);
}

asio::awaitable<void> handle(LoopState& state, command::UnblockUser c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  auto unblocking = ask<void>(session, [session, user = c.user_id](std::string token) {
    return net::api_delete_block(session->api, std::move(token), user);
  });
  // The command already carries a user id, so there is no reference to parse; from here on the
  // steps are those of BlockUser.
  auto changing = change_blocks(session, std::move(unblocking));
  std::optional<Error> failure = co_await std::move(changing);
  auto after = after_block_change(state, session, std::move(failure));
  co_await std::move(after);
}

}  // namespace ravik::backend
