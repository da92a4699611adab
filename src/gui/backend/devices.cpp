/*
 * Answers two commands about devices by awaiting session calls one after another and emitting what
 * they return as events. Both handlers copy the session pointer out of the loop state, so the
 * steps after a suspension keep working on one session even if the state's pointer changes
 * meanwhile. Only the audio lists are emitted without a session.
 */
#include "gui/backend/devices.h"

#include <utility>

#include "base/executor.h"
#include "core/session/devices.h"
#include "core/session/history_transfers.h"
#include "core/session/servers.h"
#include "core/voice/audio_stream.h"
#include "core/wire/node_errors.h"
#include "gui/backend/history_transfer.h"
#include "gui/backend/report.h"
#include "i18n/i18n.h"

namespace ravik::backend {

namespace {

using session::SessionPtr;

// The device list; a failure is reported only when asked to.
asio::awaitable<void> emit_devices(const EmitPair& out, SessionPtr session, bool report_failure) {
  auto listing = session::list_devices(session);
  auto devices = co_await std::move(listing);
  if (devices.has_value()) {
    emit(out, event::Devices{std::move(*devices), session->device_id});
  } else if (report_failure) {
    emit(out, failure_status("gui-backend-spawn-backend-12", devices.error()));
  }
}

// The audio device lists for the settings window, gathered on the blocking pool: listing can
// block, and the window's thread must never call into SDL audio for it.
asio::awaitable<void> emit_audio_devices(const EmitPair& out, asio::any_io_executor pool) {
  auto listing = run_blocking(std::move(pool), [] {
    return event::AudioDevices{voice::input_device_names(), voice::output_device_names()};
  });
  event::AudioDevices lists = co_await std::move(listing);
  emit(out, std::move(lists));
}

}  // namespace

// The session is checked after the audio await, so a sign-out during that wait ends the handler
// here. A failed request list or pending lookup emits nothing; only the device list reports its
// failure.
asio::awaitable<void> handle(LoopState& state, command::FetchDevices) {
  auto audio = emit_audio_devices(state.emit, state.context.blocking);
  co_await std::move(audio);
  if (!state.session) co_return;
  SessionPtr session = state.session;
  auto listing = emit_devices(state.emit, session, true);
  co_await std::move(listing);
  auto asking = session::history_requests_with_codes(session);
  auto requests = co_await std::move(asking);
  if (requests.has_value()) emit(state.emit, history_requests_event(std::move(*requests)));
  auto reading = session::pending_history_request(session);
  auto pending = co_await std::move(reading);
  // Two checks: the lookup succeeded, and it holds a request. The status is sent unfinished, since
  // showing the code does not end the transfer.
  if (pending.has_value() && *pending) {
    emit(state.emit, event::HistoryTransferStatus{
                         i18n::format_message(i18n::current_language(), "gui-backend-spawn-backend-13",
                                              {{"code", (*pending)->code}}),
                         false});
  }
}

asio::awaitable<void> handle(LoopState& state, command::DisconnectDevice c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  auto revoking = session::revoke_device(session, c.device_id);
  auto revoked = co_await std::move(revoking);
  // A failed disconnect does not end the handler: the list is fetched again either way, and a
  // failure of that refresh stays silent.
  if (!revoked.has_value()) emit(state.emit, failure_status("gui-backend-spawn-backend-18", revoked.error()));
  auto listing = emit_devices(state.emit, session, false);
  co_await std::move(listing);
}

}  // namespace ravik::backend
