// UI frame time of a call with 8 incoming 640 x 360 camera pictures (each frame brings new
// pictures, so every tile's texture is replaced) against the same window in the same room without
// video, as a ratio with its spread over the repetitions. Runs on SDL's offscreen driver unless SDL_VIDEODRIVER says otherwise.
// A frame counts once the renderer has drawn it, as on a screen, where the software renderer's
// swap waits for the drawing. The offscreen driver's swap waits for nothing, and the software renderer draws only
// when something makes it: without the wait the room without video timed frames that were never
// drawn (under a millisecond for the whole window), while a replaced texture made the renderer
// draw the frame before it.
// Pin it (taskset) for steady figures: the software renderer starts a thread per core it may use.
// Arguments: frames per run (default 300), repetitions (default 5).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <SDL.h>
#include <fmt/core.h>

#include "bench_ratio.h"
#include "core/voice/video_receive.h"
#include "core/voice/video_source.h"
#include "gui/shell/app.h"
#include "gui/state/sdl_window.h"

namespace {

using namespace ravik;
namespace ev = backend::event;

common::Uuid uid(std::uint8_t n) {
  common::Uuid u{};
  u.bytes[0] = static_cast<std::uint8_t>(n * 37);
  u.bytes[15] = n;
  return u;
}

// Waits until the renderer has drawn everything asked of it.
void finish() {
  using GlFinish = void (*)();
  static const auto gl_finish = reinterpret_cast<GlFinish>(SDL_GL_GetProcAddress("glFinish"));
  if (gl_finish != nullptr) gl_finish();
}

// Mean milliseconds per frame over `frames` frames, each drawn to the end; `feed` runs before each.
template <class Feed>
double run(gui::SdlWindow& window, gui::GuiApp& app, int frames, Feed feed) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) {
    feed(i);
    window.begin_frame();
    app.logic();
    app.ui();
    window.end_frame();
    finish();
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / frames;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 5;
  ::setenv("SDL_VIDEODRIVER", "offscreen", 0);
  auto window = gui::SdlWindow::open({});
  if (!window) {
    std::fprintf(stderr, "%s\n", window.error().text().c_str());
    return 1;
  }
  std::optional<Sender<backend::BackendEvent>> events;
  std::optional<Receiver<backend::BackendCommand>> commands;
  gui::AppServices services;
  services.window = *window;
  services.notifier = gui::default_notifier();
  services.install_fonts = false;
  services.start_backend = [&](Sender<backend::BackendEvent> e, Receiver<backend::BackendCommand> c,
                               std::function<void()>) {
    events.emplace(std::move(e));
    commands.emplace(std::move(c));
  };
  gui::GuiApp app(std::move(services));
  auto settle = [&](int n) { run(**window, app, n, [](int) {}); };
  settle(2);
  if (!events) {
    std::fprintf(stderr, "the application started no backend\n");
    return 1;
  }
  std::vector<backend::ConversationEntry> conversations = {{uid(1), "team"}};
  (void)events->send(ev::SignedIn{conversations, "anna", "anna@node", uid(99)});
  settle(2);
  auto& state = *std::get<gui::ChatScreen>(app.screen).state;
  state.selected_conversation = uid(1);
  state.room.emplace();
  state.room->conversation_id = uid(1);
  auto slot = std::make_shared<voice::RoomVideoSlot>();
  slot->store = std::make_shared<voice::VideoFrames>();
  std::vector<backend::RoomParticipantEntry> people;
  for (std::uint8_t i = 0; i < 8; ++i) people.push_back({uid(static_cast<std::uint8_t>(10 + i)), 0.0F, 1.0F, true});
  (void)events->send(ev::RoomJoined{slot, nullptr, voice::CameraShared::camera(), voice::CameraShared::screen(), uid(1)});
  (void)events->send(ev::RoomConnected{true, uid(1)});
  (void)events->send(ev::RoomUpdate{people, uid(1), 0.0F});
  settle(3);

  // Eight distinct pictures, each stored again with a new number every frame.
  std::vector<voice::Pixels> pictures;
  for (int i = 0; i < 8; ++i) {
    Bytes rgba(640 * 360 * 4);
    for (std::size_t p = 0; p < rgba.size(); ++p) rgba[p] = static_cast<std::uint8_t>((p / 4 + i * 31) % 251);
    pictures.push_back(std::make_shared<const Bytes>(std::move(rgba)));
  }
  std::uint64_t sequence = 0;
  auto feed_video = [&](int) {
    ++sequence;
    auto guard = slot->store->mutex.lock();
    for (std::size_t i = 0; i < people.size(); ++i) {
      slot->store->frames[voice::VideoKey{people[i].user_id, 2}] =
          voice::RemoteVideoFrame{std::chrono::steady_clock::now(), pictures[i], sequence, 640, 360};
    }
  };
  auto no_video = [&](int) {
    auto guard = slot->store->mutex.lock();
    slot->store->frames.clear();
  };

  std::vector<double> with_video, without_video;
  for (int r = 0; r < repetitions; ++r) {
    without_video.push_back(run(**window, app, frames, no_video) / 1e3);
    with_video.push_back(run(**window, app, frames, feed_video) / 1e3);
  }
  bench::print_ratio(fmt::format("call frame with 8 tiles of 640x360 against the room without video ({} frames a run)",
                                 frames),
                     with_video, without_video, "<= 3", "ms", 1e3, "8 tiles", "no video");
  return 0;
}
