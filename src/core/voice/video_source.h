#pragma once
// Outgoing video sources: the camera and the shared screen of a room. Capture threads and the
// test pattern push pictures in; a source lets through only what it wants (enabled, connected,
// at the frame rate of the current quality), shrinks it to the quality's width limit and offers
// it to the encoder's one-slot queue without ever waiting.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "core/voice/bounded_queue.h"
#include "core/voice/i420.h"
#include "core/voice/poison_mutex.h"

namespace ravik::voice {

// The sending end of an encoder's frame queue (capacity one).
using VideoFrameSink = BoundedSender<I420Frame>;

// The last picture the camera source let through, as the user's own preview shows it: RGBA,
// 4 bytes a pixel, rows back to back. The number grows with every picture.
struct LocalPreview {
  std::shared_ptr<const Bytes> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t sequence = 0;
};

class CameraShared {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // The monotonic clock of the rate gate; tests give their own.
  using Clock = std::function<TimePoint()>;

  // The camera source and the screen source: not enabled, no sink, no test pattern.
  static std::shared_ptr<CameraShared> camera(Clock clock = {});
  static std::shared_ptr<CameraShared> screen(Clock clock = {});

  CameraShared(const CameraShared&) = delete;
  CameraShared& operator=(const CameraShared&) = delete;

 private:
  explicit CameraShared(Clock clock);
  static std::shared_ptr<CameraShared> make(bool screen, Clock clock);

  friend bool video_enabled(const std::shared_ptr<CameraShared>&);
  friend void set_video_enabled(const std::shared_ptr<CameraShared>&, bool);
  friend void mark_video_ready(const std::shared_ptr<CameraShared>&);
  friend bool video_sink_connected(const std::shared_ptr<CameraShared>&);
  friend bool is_screen_source(const std::shared_ptr<CameraShared>&);
  friend void connect_video_sink(const std::shared_ptr<CameraShared>&, VideoFrameSink);
  friend void clear_video_sink(const std::shared_ptr<CameraShared>&);
  friend bool video_frame_due(const std::shared_ptr<CameraShared>&);
  friend void send_video_frame(const std::shared_ptr<CameraShared>&, I420Frame);
  friend std::optional<LocalPreview> local_camera_frame(const std::shared_ptr<CameraShared>&);
  friend void keep_preview(const std::shared_ptr<CameraShared>&, std::shared_ptr<const Bytes>, std::uint32_t,
                           std::uint32_t);

  PoisonMutex mutex_{"camera mutex"};
  // Everything below is guarded by mutex_.
  std::optional<VideoFrameSink> sink_;
  std::optional<TimePoint> last_frame_;  // last frame that passed the rate gate; never reset
  bool enabled_ = false;
  bool test_pattern_ = false;
  bool screen_ = false;
  // Camera source only; gone while the source is off or unconnected, so no stale picture stays.
  std::optional<LocalPreview> preview_;
  std::uint64_t previews_ = 0;
  Clock clock_;
};

bool video_enabled(const std::shared_ptr<CameraShared>& source);
// Switching on a source marked for the test pattern that has a sink starts a pattern thread.
void set_video_enabled(const std::shared_ptr<CameraShared>& source, bool on);
// Marks the source to be fed by the test pattern; starts nothing by itself.
void mark_video_ready(const std::shared_ptr<CameraShared>& source);
bool video_sink_connected(const std::shared_ptr<CameraShared>& source);
bool is_screen_source(const std::shared_ptr<CameraShared>& source);
// Replaces any sink; on an enabled test-pattern source this starts a pattern thread.
void connect_video_sink(const std::shared_ptr<CameraShared>& source, VideoFrameSink sink);
void clear_video_sink(const std::shared_ptr<CameraShared>& source);

// The rate gate: true (and the time recorded) when the source is enabled, connected and at
// least the frame interval less 5 ms has passed since the last frame let through.
bool video_frame_due(const std::shared_ptr<CameraShared>& source);

// Entry point of the capture threads: RGBA pixels, 4 bytes each, rows back to back.
void push_video_frame(const std::shared_ptr<CameraShared>& source, std::uint32_t width, std::uint32_t height,
                      ByteView rgba);
// Entry point of the pattern generator.
void push_test_frame(const std::shared_ptr<CameraShared>& source, I420Frame frame);
// Offers a frame to the sink; a full queue costs the frame, a closed one also the sink.
void send_video_frame(const std::shared_ptr<CameraShared>& source, I420Frame frame);

// The camera's latest picture that passed the rate gate, read under the source's lock; none for
// the screen source, and none while the camera is off or has no sink. Pixels are shared, not copied.
std::optional<LocalPreview> local_camera_frame(const std::shared_ptr<CameraShared>& source);

}  // namespace ravik::voice
