#include "gui/backend/loop.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iostream>
#include <random>

#include "base/timeout.h"
#include <utility>

#include "common/text.h"
#include "gui/backend/fetched.h"
#include "core/voice/room.h"
#include "gui/backend/room.h"

namespace ravik::backend {

namespace {

using namespace asio::experimental::awaitable_operators;

std::function<std::size_t()> uniform_start() {
  auto rng = std::make_shared<std::mt19937>(std::random_device{}());
  return [rng] { return std::uniform_int_distribution<std::size_t>(0, 2)(*rng); };
}

asio::awaitable<void> handle_wake(LoopState& state, BackendWake wake) {
  if (auto* batch = std::get_if<wake::FetchedMessages>(&wake)) {
    // A batch of a session that ended since (signed out, or replaced by another sign-in).
    if (!state.session || batch->session.lock() != state.session) co_return;
    auto handling = handle_fetched_messages(state, std::move(*batch));
    co_await std::move(handling);
    co_return;
  }
  if (auto* trouble = std::get_if<wake::StoreTrouble>(&wake)) {
    if (state.session && trouble->session.lock() == state.session) emit(state.emit, event::ErrorText{std::move(trouble->text)});
    co_return;
  }
  auto& notice = std::get<wake::RoomNotice>(wake);
  // A notice of a room that was left or replaced by a later join.
  if (notice.generation != state.voice.room_generation) co_return;
  if (std::holds_alternative<wake::RoomConnected>(notice.notice)) {
    std::optional<bool> encrypted;
    if (state.voice.room) {
      const std::uint8_t mode = state.voice.room->call_mode->load();
      if (mode == 1) encrypted = true;
      if (mode == 2) encrypted = false;
    }
    emit(state.emit, event::RoomConnected{encrypted, notice.conversation_id});
  } else if (auto* update = std::get_if<wake::RoomParticipants>(&notice.notice)) {
    emit(state.emit, event::RoomUpdate{std::move(update->participants), notice.conversation_id, update->own_level});
  } else {
    auto& failed = std::get<wake::RoomFailed>(notice.notice);
    if (state.voice.room && state.voice.room->conversation_id == notice.conversation_id) state.voice.room.reset();
    emit(state.emit, event::RoomLeft{std::move(failed.text), notice.conversation_id});
  }
}

}  // namespace

void end_session(LoopState& state) {
  if (!state.session) return;
  session::SessionPtr ended = std::exchange(state.session, nullptr);
  if (state.voice.room && state.voice.room->handle && state.voice.room->handle->session == ended) {
    voice::leave(*state.voice.room->handle);
    state.voice.room.reset();
    ++state.voice.room_generation;
  }
  state.known_conversations.reset();
  ended->end();
}

std::optional<LoopSource> first_ready(std::size_t start, bool command, bool tick, bool wake) {
  const bool ready[3] = {command, tick, wake};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t source = (start + i) % 3;
    if (ready[source]) return static_cast<LoopSource>(source);
  }
  return std::nullopt;
}

asio::awaitable<void> spawn_backend_loop(EmitPair emit, Receiver<BackendCommand> commands, BackendContext context) {
  auto [wake_tx, wake_rx] = make_channel<BackendWake>();
  std::function<std::size_t()> start_source =
      context.options.start_source ? context.options.start_source : uniform_start();
  const auto period = context.options.tick_period;
  LoopState state{std::move(emit), std::move(context), nullptr, new_voice_state(), std::nullopt, wake_tx};

  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto next_tick = std::chrono::steady_clock::now();  // the first tick is due at once

  for (;;) {
    const std::size_t start = start_source() % 3;
    std::optional<LoopSource> source;
    for (;;) {
      const bool tick_due = std::chrono::steady_clock::now() >= next_tick;
      source = first_ready(start, commands.size() > 0 || commands.closed(), tick_due, wake_rx.size() > 0);
      if (source) break;
      // Nothing to serve: wait for the first sign of an item; the waits take nothing, so the
      // sources that lose keep their items.
      timer.expires_at(next_tick);
      auto command_ready = commands.ready();
      auto wake_ready = wake_rx.ready();
      auto tick = timer.async_wait(asio::use_awaitable);
      auto any = std::move(command_ready) || std::move(wake_ready) || std::move(tick);
      co_await std::move(any);
    }

    switch (*source) {
      case LoopSource::kCommand: {
        std::optional<BackendCommand> command = commands.try_recv();
        if (!command) {
          // Closed, and everything sent before was handled. Requests still in flight end now,
          // while the executors their waiters resume on still exist.
          session::SessionPtr last = state.session;
          end_session(state);
          if (state.node_probe_client) state.node_probe_client->close();
          auto ending = end_rooms(state);
          co_await std::move(ending);
          // The session's cancelled tasks unwind on the executors, which go once the loop is over.
          if (last) {
            auto settling = last->tasks.finished_within(state.context.options.room_end_limit);
            (void)co_await std::move(settling);
          }
          co_return;
        }
        if (state.context.options.served) state.context.options.served(*source, nullptr);
        auto handling = handle_command(state, std::move(*command));
        co_await std::move(handling);
        break;
      }
      case LoopSource::kTick:
        // Ticks missed while an item ran come back to back.
        next_tick += period;
        if (state.context.options.served) state.context.options.served(*source, nullptr);
        publish_room_speakers(state.voice, state.emit, std::chrono::steady_clock::now());
        break;
      case LoopSource::kWake: {
        std::optional<BackendWake> wake = wake_rx.try_recv();
        if (wake) {
          if (state.context.options.served) state.context.options.served(*source, &*wake);
          // As with commands, a fault ends this item only.
          try {
            auto handling = handle_wake(state, std::move(*wake));
            co_await std::move(handling);
          } catch (const std::exception& e) {
            std::cerr << "[backend] пробуждение прервано исключением: " << common::escape_for_log(e.what()) << "\n";
          }
        }
        break;
      }
    }
  }
}

}  // namespace ravik::backend
