/*
 * Decides when the draw loop goes on: each round of wait() checks for closing, polls input, spends
 * a settle frame or compares the two deadlines with the time, and otherwise sleeps until the
 * nearer one. The deadlines are shared between threads under mu_; settle_ is used without it.
 */
#include "gui/state/frame_pacer.h"

namespace ravik::gui {

void FramePacer::repaint_at(Clock::time_point at) {
  std::lock_guard lock(mu_);
  if (!repaint_ || at < *repaint_) repaint_ = at;
}

void FramePacer::wake_at(Clock::time_point at) {
  std::lock_guard lock(mu_);
  if (!wake_ || at < *wake_) wake_ = at;
}

FramePacer::Due FramePacer::take_due(Clock::time_point now, std::optional<Clock::time_point>& next) {
  std::lock_guard lock(mu_);
  if (repaint_ && *repaint_ <= now) return Due::Frame;
  if (wake_ && *wake_ <= now) {
    // Cleared before take_in runs, so a wake_at call made from there is not compared with a time
    // already past.
    wake_.reset();
    return Due::Wake;
  }
  next = repaint_;
  if (wake_ && (!next || *wake_ < *next)) next = wake_;
  return Due::Nothing;
}

void FramePacer::drop_due(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (repaint_ && *repaint_ <= now) repaint_.reset();
  // The frame takes in events itself and asks for the next wake.
  if (wake_ && *wake_ <= now) wake_.reset();
}

bool FramePacer::wait(const Platform& platform, const std::function<bool()>& take_in,
                      const std::function<bool()>& closed) {
  for (;;) {
    if (closed()) return false;
    if (platform.poll()) break;
    if (settle_ > 0) {
      --settle_;
      break;
    }
    std::optional<Clock::time_point> next;
    const Due due = take_due(platform.now(), next);
    if (due == Due::Frame) break;
    if (due == Due::Wake) {
      // Taking in asks for the next wake; only a change is worth a frame.
      if (!take_in || take_in()) break;
      continue;
    }
    platform.sleep(next);
  }
  // Deadlines that passed are covered by this one frame; later ones stay.
  drop_due(platform.now());
  return !closed();
}

}  // namespace ravik::gui
