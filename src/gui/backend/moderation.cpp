/*
 * Files, lists and resolves message reports, and deletes channel messages as a moderator. Each
 * handler does nothing without a session and awaits its requests one after the other, so its
 * events follow the order of its steps. Deletion goes through one helper that shows its own error
 * and answers with a bool, and after a successful deletion the conversation's moderated deletes
 * are fetched again. Filing and resolving hand with_token_retry a callable that takes the token,
 * so that the request can be repeated with another one.
 */
#include "gui/backend/moderation.h"

#include <optional>
#include <string>
#include <utility>

#include "core/net/endpoints_reports.h"
#include "core/session/servers.h"
#include "gui/backend/moderation_refresh.h"
#include "gui/backend/report.h"

namespace ravik::backend {

namespace {

using session::SessionPtr;

// The server's open reports; a list that cannot be read is shown only when `report_failure`.
asio::awaitable<void> emit_reports(LoopState& state, SessionPtr session, Uuid server_id, bool report_failure) {
  auto listing = session::list_reports(session, server_id);
  auto reports = co_await std::move(listing);
  // An empty list is a result as well and is emitted, which clears reports that are no longer
  // open.
  if (reports.has_value()) {
    emit(state.emit, event::Reports{std::move(*reports), server_id});
  } else if (report_failure) {
    emit_error(state.emit, reports.error());
  }
}

// Deletes the channel message as a moderator, which also posts the moderated deletion marker; a
// failure is shown. True when the message was deleted.
asio::awaitable<bool> delete_as_moderator(LoopState& state, SessionPtr session, Uuid server_id, Uuid conversation_id,
                                          std::int64_t message_id) {
  auto deleting = session::delete_channel_message(session, server_id, conversation_id, message_id);
  auto deleted = co_await std::move(deleting);
  if (!deleted.has_value()) {
    emit_error(state.emit, deleted.error());
    co_return false;
  }
  co_return true;
}

}  // namespace

asio::awaitable<void> handle(LoopState& state, command::ReportMessage c) {
  SessionPtr session = state.session;
  if (!session) co_return;
  // The callable holds copies of the session and the command and does not move out of them,
  // because a retry calls it again.
  auto reporting = session::with_token_retry<std::int64_t>(session, [session, c](std::string token) {
    return net::report(session->api, std::move(token), c.conversation_id, c.message_id, c.text, std::nullopt);
  });
  auto reported = co_await std::move(reporting);
  if (!reported.has_value()) {
    emit_error(state.emit, reported.error());
    co_return;
  }
  emit(state.emit, event::ReportSent{});
}

asio::awaitable<void> handle(LoopState& state, command::FetchReports c) {
  SessionPtr session = state.session;
  if (!session) co_return;
  // This list was asked for directly, so a failure to read it is shown.
  auto listing = emit_reports(state, session, c.server_id, true);
  co_await std::move(listing);
}

// Works in up to four steps: delete the message if asked, resolve the report, refresh the
// moderated deletes, and list the reports again. A failed step shows its error, and the later
// steps that do not depend on it still run.
asio::awaitable<void> handle(LoopState& state, command::ResolveReport c) {
  SessionPtr session = state.session;
  if (!session) co_return;
  const Uuid server_id = c.server_id;
  // A report whose message could not be deleted stays open, so that it can be tried again.
  bool deleted = false;
  if (c.delete_message) {
    auto deleting = delete_as_moderator(state, session, server_id, c.delete_message->conversation_id,
                                        c.delete_message->message_id);
    deleted = co_await std::move(deleting);
  }
  // Runs when no deletion was asked for or when it succeeded. With a deletion asked for and
  // failed, only the list at the end is still fetched.
  if (!c.delete_message || deleted) {
    auto resolving = session::with_token_retry<void>(
        session, [session, server_id, id = c.report_id, resolution = c.resolution](std::string token) {
          return net::api_post_server_report_resolve(session->api, std::move(token), server_id, id, resolution);
        });
    auto resolved = co_await std::move(resolving);
    // No return here: the message may already be deleted, and the interface must still hear of
    // that.
    if (!resolved.has_value()) emit_error(state.emit, resolved.error());
  }
  // `deleted` can be true only when `c.delete_message` is set, so reading through it is valid
  // here.
  if (deleted) {
    auto refreshing = fetch_moderated_deletes(session, state.emit, c.delete_message->conversation_id);
    co_await std::move(refreshing);
  }
  // Listed again however the steps above ended. A failure stays quiet, leaving the interface with
  // the list it had.
  auto listing = emit_reports(state, session, server_id, false);
  co_await std::move(listing);
}

asio::awaitable<void> handle(LoopState& state, command::FetchModeratedDeletes c) {
  SessionPtr session = state.session;
  if (!session) co_return;
  auto refreshing = fetch_moderated_deletes(session, state.emit, c.conversation_id);
  co_await std::move(refreshing);
}

asio::awaitable<void> handle(LoopState& state, command::ModeratorDelete c) {
  SessionPtr session = state.session;
  if (!session) co_return;
  auto deleting = delete_as_moderator(state, session, c.server_id, c.conversation_id, c.message_id);
  // The helper has already shown the error, and without a deletion there is nothing new to fetch.
  if (!co_await std::move(deleting)) co_return;
  auto refreshing = fetch_moderated_deletes(session, state.emit, c.conversation_id);
  co_await std::move(refreshing);
}

}  // namespace ravik::backend
