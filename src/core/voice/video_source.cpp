/*
 * Gates, shrinks and forwards the pictures of a camera or screen source. Captured RGBA enters
 * through push_video_frame and generated I420 through push_test_frame; both pass the rate gate,
 * are scaled to the width limit, leave a preview for the camera and end in send_video_frame. The
 * shared state sits behind the source's mutex, which is taken for each short step and not held
 * across a frame's whole path. The source can therefore change midway, and the later steps check
 * it again.
 */
#include "core/voice/video_source.h"

#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

#include "core/voice/test_pattern.h"
#include "core/voice/video_receive.h"
#include "core/voice/video_quality.h"

namespace ravik::voice {
namespace {

using namespace std::chrono_literals;

// Holds its own shared pointer, so the source outlives this detached thread. Switching the source
// off is what ends the loop, seen at the next round; without a sink it keeps running and the gate
// refuses its frames.
void run_pattern_generator(std::shared_ptr<CameraShared> source) {
  const bool screen = is_screen_source(source);
  for (std::uint64_t n = 0;; ++n) {
    if (!video_enabled(source)) return;
    push_test_frame(source, screen ? screen_test_pattern(n) : camera_test_pattern(n));
    // Pacing, not waiting for an event: the gate drops whatever comes too early anyway.
    std::this_thread::sleep_for(video_frame_interval(video_quality(), screen));
  }
}

void start_pattern_generator(const std::shared_ptr<CameraShared>& source) {
  try {
    std::thread(run_pattern_generator, source).detach();
  } catch (const std::exception& e) {
    // Without a thread the source simply stays dark; the call goes on.
    std::fprintf(stderr, "[camera] генератор тестовой картинки не запущен: %s\n", e.what());
  }
}

}  // namespace

void keep_preview(const std::shared_ptr<CameraShared>& source, std::shared_ptr<const Bytes> rgba, std::uint32_t width,
                  std::uint32_t height) {
  auto lock = source->mutex_.lock();
  // Checked again because the lock was released after the gate: a source switched off in between
  // has already dropped its preview, and storing this picture would bring a stale one back.
  if (source->screen_ || !source->enabled_ || !source->sink_) return;
  // The counter is raised before use and not reset, so the first picture is number 1 and numbering
  // goes on after the camera is switched off and on.
  source->preview_ = LocalPreview{std::move(rgba), width, height, ++source->previews_};
}

CameraShared::CameraShared(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

std::shared_ptr<CameraShared> CameraShared::make(bool screen, Clock clock) {
  // The constructor is private, which rules out std::make_shared here.
  std::shared_ptr<CameraShared> source(new CameraShared(std::move(clock)));
  auto lock = source->mutex_.lock();
  source->screen_ = screen;
  return source;
}

std::shared_ptr<CameraShared> CameraShared::camera(Clock clock) { return make(false, std::move(clock)); }
std::shared_ptr<CameraShared> CameraShared::screen(Clock clock) { return make(true, std::move(clock)); }

bool video_enabled(const std::shared_ptr<CameraShared>& source) {
  auto lock = source->mutex_.lock();
  return source->enabled_;
}

void set_video_enabled(const std::shared_ptr<CameraShared>& source, bool on) {
  bool start = false;
  {
    auto lock = source->mutex_.lock();
    // Only a change from off to on counts, so repeating `on` starts no second thread. enabled_
    // must be set before the start below, since the generator reads it first and returns when it
    // is false.
    start = !source->enabled_ && on && source->test_pattern_ && source->sink_.has_value();
    source->enabled_ = on;
    if (!on) source->preview_.reset();
  }
  if (start) start_pattern_generator(source);
}

// The flag is read only when the source is switched on or given a sink, so set it before the later
// of the two.
void mark_video_ready(const std::shared_ptr<CameraShared>& source) {
  auto lock = source->mutex_.lock();
  source->test_pattern_ = true;
}

bool video_sink_connected(const std::shared_ptr<CameraShared>& source) {
  auto lock = source->mutex_.lock();
  return source->sink_.has_value();
}

bool is_screen_source(const std::shared_ptr<CameraShared>& source) {
  auto lock = source->mutex_.lock();
  return source->screen_;
}

void connect_video_sink(const std::shared_ptr<CameraShared>& source, VideoFrameSink sink) {
  std::optional<VideoFrameSink> old;  // released after the lock
  bool start = false;
  {
    auto lock = source->mutex_.lock();
    old = std::exchange(source->sink_, std::move(sink));
    start = source->enabled_ && source->test_pattern_;
  }
  if (start) start_pattern_generator(source);
}

void clear_video_sink(const std::shared_ptr<CameraShared>& source) {
  // Declared before the lock and so destroyed after it: letting go of the sink, which may close
  // the queue and wake the encoder thread, happens with the mutex free. enabled_ is left alone, so
  // a new sink resumes the video.
  std::optional<VideoFrameSink> old;
  auto lock = source->mutex_.lock();
  old = std::exchange(source->sink_, std::nullopt);
  source->preview_.reset();
}

bool video_frame_due(const std::shared_ptr<CameraShared>& source) {
  auto lock = source->mutex_.lock();
  if (!source->enabled_ || !source->sink_) return false;
  // Test and record share one lock, so two threads cannot both pass for the same interval. A
  // refused frame leaves last_frame_ untouched and does not delay the next: with a 40 ms interval,
  // 34 ms is refused and 35 ms passes.
  const auto now = source->clock_();
  const auto least = video_frame_interval(video_quality(), source->screen_) - 5ms;
  if (source->last_frame_ && now - *source->last_frame_ < least) return false;
  source->last_frame_ = now;
  return true;
}

void push_video_frame(const std::shared_ptr<CameraShared>& source, std::uint32_t width, std::uint32_t height,
                      ByteView rgba) {
  if (!video_frame_due(source)) return;
  const bool screen = is_screen_source(source);
  const auto limit = video_preset(video_quality(), screen).width_limit;
  auto frame = rgba_to_i420_scaled(width, height, rgba, limit);
  if (!frame) return;
  if (!screen) {
    // `rgba` must hold at least this many bytes, 3686400 for 1280x720. The preview keeps the
    // picture at its captured size, while the encoder gets the scaled one.
    const std::size_t size = static_cast<std::size_t>(width) * height * 4;
    keep_preview(source, std::make_shared<const Bytes>(rgba.begin(), rgba.begin() + static_cast<std::ptrdiff_t>(size)),
                 width, height);
  }
  send_video_frame(source, std::move(*frame));
}

void push_test_frame(const std::shared_ptr<CameraShared>& source, I420Frame frame) {
  // The encoder trusts width and height to describe the planes: a frame that breaks the shape
  // this layer promises (even sizes of at least 2, planes that hold them) must not reach it.
  const bool well_formed = frame.planes_fit() && frame.width >= 2 && frame.height >= 2 &&
                           frame.width % 2 == 0 && frame.height % 2 == 0;
  if (!well_formed || !video_frame_due(source)) return;
  const bool screen = is_screen_source(source);
  const auto limit = video_preset(video_quality(), screen).width_limit;
  // Unlike the capture path, the preview is made from the frame after scaling. Rows are packed, so
  // a 640 wide frame has a luma stride of 640 and chroma strides of 320.
  frame = downscale_i420(std::move(frame), limit);
  if (!screen) {
    const auto w = static_cast<std::uint32_t>(frame.width), h = static_cast<std::uint32_t>(frame.height);
    Bytes rgba = i420_to_rgba(w, h, frame.y.data(), frame.y.size(), frame.width, frame.u.data(), frame.u.size(),
                              frame.width / 2, frame.v.data(), frame.v.size(), frame.width / 2);
    if (!rgba.empty()) keep_preview(source, std::make_shared<const Bytes>(std::move(rgba)), w, h);
  }
  send_video_frame(source, std::move(frame));
}

std::optional<LocalPreview> local_camera_frame(const std::shared_ptr<CameraShared>& source) {
  auto lock = source->mutex_.lock();
  return source->preview_;
}

void send_video_frame(const std::shared_ptr<CameraShared>& source, I420Frame frame) {
  std::optional<VideoFrameSink> sink;
  {
    auto lock = source->mutex_.lock();
    // Copied so that the offer is made without the mutex. The sink may be replaced meanwhile,
    // hence the same_queue check before a closed one is dropped.
    sink = source->sink_;
  }
  if (!sink) return;
  if (sink->try_send(std::move(frame)) != TrySend::Closed) return;
  std::optional<VideoFrameSink> old;
  auto lock = source->mutex_.lock();
  // A sink connected meanwhile belongs to a new encoder and stays.
  if (source->sink_ && source->sink_->same_queue(*sink)) old = std::exchange(source->sink_, std::nullopt);
}

}  // namespace ravik::voice
