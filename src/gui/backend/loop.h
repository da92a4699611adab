#pragma once
// The backend command loop: one task that owns the session, the call bookkeeping and the wake
// channel, and serves one item at a time from three sources with no priority between them: the
// next command, a periodic tick, and the next wake from its own tasks.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/channel.h"
#include "core/session/session.h"
#include "gui/backend/commands.h"
#include "gui/backend/emit.h"
#include "gui/backend/listener.h"
#include "gui/backend/voice_state.h"
#include "gui/backend/wake.h"

namespace ravik::voice {
struct RoomOptions;
}  // namespace ravik::voice

namespace ravik::backend {

enum class LoopSource { kCommand = 0, kTick = 1, kWake = 2 };

struct BackendOptions {
  std::chrono::milliseconds tick_period{std::chrono::seconds(2)};
  ListenOptions listen;
  // Where each wait starts checking (0 command, 1 tick, 2 wake); uniformly random when empty.
  std::function<std::size_t()> start_source;
  // Applied to each new session before the loop uses it; tests shorten its time limits.
  std::function<void(session::Session&)> prepare_session;
  // Told of each item as the loop takes it up, with the wake when it is one.
  std::function<void(LoopSource, const BackendWake*)> served;
  // How call rooms join and run; the defaults when empty.
  std::shared_ptr<const voice::RoomOptions> room;
  // How long the loop's end waits for the rooms to close their connections.
  std::chrono::milliseconds room_end_limit{std::chrono::seconds(10)};
};

// Where the loop's work runs: spawned tasks on `tasks`, store and file work on `blocking`.
struct BackendContext {
  asio::any_io_executor tasks;
  asio::any_io_executor blocking;
  BackendOptions options;
};

// Everything the loop keeps between items; the handlers change it.
struct LoopState {
  EmitPair emit;
  BackendContext context;
  session::SessionPtr session;  // null while signed out
  BackendVoiceState voice;
  std::optional<std::unordered_set<Uuid, wire::UuidHash>> known_conversations;
  Sender<BackendWake> wake;
  // One client for the node probes of the sign-in screen, so the loop can close it at its end.
  std::optional<net::HttpClient> node_probe_client{};
  // Per conversation, the users whose devices are in its group without belonging there, as the
  // last refresh told the interface (absent: none).
  std::unordered_map<Uuid, std::vector<std::string>, wire::UuidHash> stray_members{};
};

// Signs the loop out of its session, if any, and ends that session with everything it started:
// the joined room is left (its later notices are dropped), the session's tasks are cancelled
// and its node requests refused, so nothing of it reaches the node any more.
void end_session(LoopState& state);

// The first source, from `start` on in the order command, tick, wake, that has an item.
std::optional<LoopSource> first_ready(std::size_t start, bool command, bool tick, bool wake);

// Runs until the command channel has closed and every command sent before was handled.
asio::awaitable<void> spawn_backend_loop(EmitPair emit, Receiver<BackendCommand> commands, BackendContext context);

// Handles one command to completion (the loop awaits it before taking the next item).
asio::awaitable<void> handle_command(LoopState& state, BackendCommand command);

}  // namespace ravik::backend
