#pragma once
// The backend's own decode of the window's pictures, for tests whose backend is replaced: each
// DecodePicture runs through the backend's handler on a pool of this object's, and the call
// returns once its outcome is in FilesState. The other commands are handed back.
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/executor.h"
#include "gui/backend/commands.h"
#include "gui/backend/files_state.h"
#include "gui/backend/loop.h"
#include "gui/backend/pictures.h"
#include "gui/backend/voice_state.h"
#include "support/run_async.h"

namespace ravik::gui::testing {

class PictureService {
 public:
  std::vector<backend::BackendCommand> serve(std::vector<backend::BackendCommand> commands) {
    std::vector<backend::BackendCommand> others;
    for (auto& c : commands) {
      if (auto* asked = std::get_if<backend::command::DecodePicture>(&c)) {
        decode(std::move(*asked));
      } else {
        others.push_back(std::move(c));
      }
    }
    return others;
  }
  // Every command waiting in the channel, the pictures served.
  std::vector<backend::BackendCommand> serve(Receiver<backend::BackendCommand>& commands) {
    std::vector<backend::BackendCommand> taken;
    while (auto c = commands.try_recv()) taken.push_back(std::move(*c));
    return serve(std::move(taken));
  }
  int served() const { return served_; }

 private:
  void decode(backend::command::DecodePicture c) {
    ++served_;
    const std::string key = c.key;
    auto body = [](asio::any_io_executor tasks, asio::any_io_executor blocking,
                   backend::command::DecodePicture c) -> asio::awaitable<void> {
      auto [event_tx, event_rx] = make_channel<backend::BackendEvent>();
      auto [wake_tx, wake_rx] = make_channel<backend::BackendWake>();
      backend::LoopState state{backend::EmitPair{std::move(event_tx), [] {}},
                               backend::BackendContext{tasks, blocking, backend::BackendOptions{}},
                               nullptr,
                               backend::new_voice_state(),
                               std::nullopt,
                               std::move(wake_tx)};
      auto handling = backend::handle(state, std::move(c));
      co_await std::move(handling);
    };
    ravik::testing::run_async(body(exec_.workers(), exec_.blocking(), std::move(c)));
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < until;) {
      auto p = backend::files_state().file_picture(key);
      if (!p || p->kind != backend::FilePicture::Kind::kDecoding) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  Executor exec_{1, 1};
  int served_ = 0;
};

}  // namespace ravik::gui::testing
