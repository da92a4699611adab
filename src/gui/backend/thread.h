#pragma once
// The backend thread: everything that may wait runs here, away from the interface thread, which
// only puts commands on the command channel and drains events once per frame.
#include <cstddef>
#include <functional>

#include "base/channel.h"
#include "gui/backend/commands.h"
#include "gui/backend/emit.h"
#include "gui/backend/loop.h"

namespace ravik::backend {

struct BackendThreadOptions {
  BackendOptions loop;
  std::size_t workers = 0;  // 0: one per processor
  // Told on the backend thread as its last act, after its executor is gone.
  std::function<void()> on_exit;
};

// Starts the detached backend thread, which runs the command loop until the command channel
// closes, then drops its executor (ending every task still spawned on it) and ends.
void spawn_backend(Sender<BackendEvent> events, RepaintHandle repaint, Receiver<BackendCommand> commands,
                   BackendThreadOptions options = {});

}  // namespace ravik::backend
