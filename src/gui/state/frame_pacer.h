#pragma once
// When the window draws a frame: on input (and a few frames after it, so the toolkit settles: a
// click is down for one frame), on a repaint request, and when a delayed repaint falls due. The
// wake to take in events falls due more often than anything changes: it draws only when taking
// them in changed something, and otherwise the last frame stays on screen as it is.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace ravik::gui {

class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;
  // How the loop meets its platform: the time, waiting input taken in (true when some came), and
  // a wait for input until the time given (none: until input).
  struct Platform {
    std::function<Clock::time_point()> now;
    std::function<bool()> poll;
    std::function<void(std::optional<Clock::time_point>)> sleep;
  };

  // Frames drawn after input.
  static constexpr int kSettleFrames = 3;

  // Input came (the loop's own thread).
  void input() { settle_ = kSettleFrames; }
  // One more frame right after this one (glyphs first used in it are made for the next).
  void one_more_frame() { settle_ = settle_ > 1 ? settle_ : 1; }
  // Callable from any thread; the earliest time asked for holds.
  void repaint_at(Clock::time_point at);
  void wake_at(Clock::time_point at);

  // Waits until a frame is to be drawn. `take_in` runs when the wake falls due and tells whether
  // that changed anything; without it every wake draws. False once `closed` says so.
  bool wait(const Platform& platform, const std::function<bool()>& take_in, const std::function<bool()>& closed);

 private:
  enum class Due { Nothing, Frame, Wake };
  // What fell due by `now`, and else the time the next one does; a wake that fell due is taken.
  Due take_due(Clock::time_point now, std::optional<Clock::time_point>& next);
  void drop_due(Clock::time_point now);

  std::mutex mu_;
  std::optional<Clock::time_point> repaint_;
  std::optional<Clock::time_point> wake_;
  int settle_ = 0;
};

}  // namespace ravik::gui
