// Frame cost of the open chat against the length of its history: one frame of the chat view with
// 100,000 messages against the same chat with 1,000, as a ratio (near 1.0: the frame does not grow
// with the conversation), timed in the same run and repeated; then, of the 100,000 held, a frame
// with 20,000 shown (as after a jump far back) against one with the default 200; then the peak RSS
// of the process holding the 100,000. Then, of the 100,000 held, frames in which a message arrives
// (taken in as the window takes in the backend's new messages) against frames without one; and
// frames with the widget recorder on (what a screen reader's tree costs as well) against the same
// frames without it, with 200 and with 20,000 shown. Runs on a toolkit context without a window.
// Arguments: frames per run (default 200), repetitions (default 5).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include <fmt/core.h>
#include <imgui.h>

#include "bench_ratio.h"
#include "gui/state/chat_state.h"
#include "gui/screens/chat_view.h"
#include "gui/widgets/widgets.h"

namespace {

using namespace ravik;
using namespace ravik::gui;
using Clock = std::chrono::steady_clock;

common::Uuid uid(std::uint8_t n) {
  common::Uuid u{};
  u.bytes[15] = n;
  return u;
}

// A two-person conversation with `n` messages, one a minute, half of them the user's own.
std::unique_ptr<ChatState> chat_of(std::size_t n) {
  auto s = std::make_unique<ChatState>();
  s->own_user_id = uid(9);
  s->conversation_list.push_back({uid(1), "bob"});
  s->selected_conversation = uid(1);
  std::vector<ChatMessage> list;
  list.reserve(n);
  auto& times = s->chat_message_times[uid(1)];
  auto& authors = s->message_authors[uid(1)];
  auto start = std::chrono::system_clock::now() - std::chrono::minutes(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto id = static_cast<std::int64_t>(i + 1);
    bool own = i % 2 == 1;
    list.push_back({id, fmt::format("{}message {} with **some** words in it", own ? "(вы) " : "", id)});
    times[id] = to_local(start + std::chrono::minutes(i));
    authors[id] = own ? uid(9) : uid(7);
  }
  s->chat_messages[uid(1)] = MessageStore(std::move(list));
  return s;
}

// The chat view asks a window only for call pictures, which this chat has none of.
class NoWindow final : public WindowShell {
 public:
  void set_title(std::string_view) override {}
  void maximise() override {}
  void unminimise() override {}
  void focus() override {}
  void set_fullscreen(bool) override {}
  void close() override {}
  void request_attention(Attention) override {}
  std::optional<bool> focused() const override { return true; }
  void request_repaint() override {}
  void request_repaint_after(std::chrono::milliseconds) override {}
  TextureId load_rgba_texture(std::string_view, const backend::RgbaImage&) override { return 0; }
  void release_texture(TextureId) override {}
};

// Milliseconds per frame; `before_frame` runs ahead of each frame, inside the time.
double frame_ms(ChatState& s, const Sender<backend::BackendCommand>& commands, int frames,
                const std::function<void()>& before_frame = {}) {
  NoWindow window;
  auto t0 = Clock::now();
  for (int f = 0; f < frames; ++f) {
    if (before_frame) before_frame();
    ImGui::GetIO().DeltaTime = 1.0F / 60.0F;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(900, 800));
    ImGui::Begin("chat");
    render_chat_view(s, commands, window);
    ImGui::End();
    ImGui::Render();
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / frames;
}

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  int frames = argc > 1 ? std::atoi(argv[1]) : 200;
  int repetitions = argc > 2 ? std::atoi(argv[2]) : 5;
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(900, 800);
  io.IniFilename = nullptr;
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  auto [tx, rx] = make_channel<backend::BackendCommand>();

  auto small = chat_of(1'000);
  long rss_small = peak_rss_kib();
  auto large = chat_of(100'000);
  std::vector<double> ratios;
  double small_ms = 0, large_ms = 0;
  for (int r = 0; r < repetitions; ++r) {
    small_ms = frame_ms(*small, tx, frames);
    large_ms = frame_ms(*large, tx, frames);
    (void)rx.drain();
    ratios.push_back(large_ms / small_ms);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("frame: 1,000 messages %.3f ms, 100,000 messages %.3f ms; median ratio %.3f (of %d runs of %d frames)\n",
              small_ms, large_ms, ratios[ratios.size() / 2], repetitions, frames);

  // The window of shown messages, as a jump or "Show earlier" widens it; the first frames after a
  // change lay out what comes into view and are not timed.
  std::vector<double> shown_200, shown_20000;
  for (int r = 0; r < repetitions; ++r) {
    large->message_limits.erase(uid(1));
    (void)frame_ms(*large, tx, 5);
    shown_200.push_back(frame_ms(*large, tx, frames) / 1e3);
    large->message_limits[uid(1)] = 20'000;
    (void)frame_ms(*large, tx, 5);
    shown_20000.push_back(frame_ms(*large, tx, frames) / 1e3);
    (void)rx.drain();
  }
  ravik::bench::print_ratio("frame with 20,000 of 100,000 shown against 200 shown", shown_20000, shown_200, "<= 1.5",
                            "ms", 1e3, "20,000 shown", "200 shown");
  std::printf("peak RSS: %ld KiB with 1,000 messages, %ld KiB with 100,000 as well\n", rss_small, peak_rss_kib());

  // A message arriving in each frame, as the window takes one in from the backend, against frames
  // with nothing new; the list keeps to its end, so each new row is laid out in its frame.
  large->message_limits.erase(uid(1));
  std::int64_t next_id = 100'001;
  auto arrive = [&] {
    const std::int64_t id = next_id++;
    large->chat_message_times[uid(1)].try_emplace(id, local_now());
    large->message_authors[uid(1)][id] = uid(7);
    std::vector<ChatMessage> one{{id, fmt::format("message {} with **some** words in it", id)}};
    large->chat_messages[uid(1)].merge(std::move(one));
  };
  std::vector<double> arriving, still;
  (void)frame_ms(*large, tx, 5);
  for (int r = 0; r < repetitions; ++r) {
    still.push_back(frame_ms(*large, tx, frames) / 1e3);
    arriving.push_back(frame_ms(*large, tx, frames, arrive) / 1e3);
    (void)rx.drain();
  }
  ravik::bench::print_ratio("frame with a message arriving into 100,000 against a frame without", arriving, still,
                            "<= 1.2", "ms", 1e3, "arriving", "nothing new");

  // The widget recorder on and off, at 200 and at 20,000 shown.
  WidgetRecorder recorder;
  for (std::uint64_t shown : {std::uint64_t{200}, std::uint64_t{20'000}}) {
    large->message_limits[uid(1)] = shown;
    (void)frame_ms(*large, tx, 5);
    std::vector<double> with, without;
    for (int r = 0; r < repetitions; ++r) {
      without.push_back(frame_ms(*large, tx, frames) / 1e3);
      set_widget_recorder(&recorder);
      with.push_back(frame_ms(*large, tx, frames, [&] { recorder.begin_frame(); }) / 1e3);
      set_widget_recorder(nullptr);
      (void)rx.drain();
    }
    ravik::bench::print_ratio(fmt::format("frame with the widget recorder on against off, {} shown of 100,000", shown),
                              with, without, "<= 2", "ms", 1e3, "recorder on", "recorder off");
  }
  ImGui::DestroyContext();
  return 0;
}
