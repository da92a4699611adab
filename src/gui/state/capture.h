#pragma once
// The camera and screen capture threads of a call. Each feeds the room's outgoing
// video source and reports its one failure through a locked slot; dropping the handle stops it.
// The threads never touch the interface's state: they only ask for a repaint.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace ravik::voice {
class CameraShared;
}

namespace ravik::gui {

// What a capture thread and its handle share.
struct CaptureShared {
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};  // set by the thread as its last step
  std::mutex error_mutex;
  std::optional<std::string> error;  // guarded by error_mutex
};

// Owns a running capture: dropping the last copy raises the stop flag; the thread ends by itself
// and is joined by `join_stopped_capture_threads` (at the end of a call), the next capture start
// or `stop_capture_threads`.
class CaptureHandle {
 public:
  explicit CaptureHandle(std::shared_ptr<CaptureShared> shared);

  // A copy of the thread's error text, when it ended with one.
  std::optional<std::string> error() const;

 private:
  struct Owner {
    std::shared_ptr<CaptureShared> shared;
    ~Owner() {
      if (shared) shared->stop = true;
    }
  };
  std::shared_ptr<Owner> owner_;
};

// How a capture thread asks the window for a repaint; callable from any thread.
using RepaintRequest = std::function<void()>;

namespace capture_detail {
// Runs `body` on a detached thread; an error it ends with goes to standard error after
// "[tag] ", into the slot, and asks for a repaint.
CaptureHandle spawn_capture(const char* tag, RepaintRequest repaint,
                            std::function<std::optional<std::string>(const std::atomic<bool>&)> body);
}  // namespace capture_detail

// Capture threads not yet joined (running, or ended and not yet joined).
std::size_t capture_threads();
// Stops every capture thread and joins it; the program calls it before its window goes, since a
// thread that ends with an error asks that window for a repaint.
void stop_capture_threads();
// Joins every capture thread whose handle was dropped, once it has seen its stop flag (a frame
// or a screenshot at most): a call's end leaves none of its threads behind.
void join_stopped_capture_threads();

// --- camera ---------------------------------------------------------------------------------

enum class PixelFormat : std::uint8_t { Mjpeg, Yuyv, Nv12, Rgb, Bgr, Grey };

struct CameraFormat {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  PixelFormat format = PixelFormat::Yuyv;
  friend bool operator==(const CameraFormat&, const CameraFormat&) = default;
};

struct CameraOptions {
  std::string device = "/dev/video0";  // the first camera
};

// The width nearest 640 first, ties to the higher frame rate; none for an empty list.
std::optional<CameraFormat> choose_camera_format(std::vector<CameraFormat> formats);

// One device frame as RGBA (4 bytes a pixel, rows top to bottom).
Result<Bytes> camera_frame_to_rgba(PixelFormat format, std::uint32_t width, std::uint32_t height, ByteView data);

// The thread's body; the error text that ended it, or nothing after a stop.
std::optional<std::string> run_camera(const std::shared_ptr<voice::CameraShared>& source,
                                      const std::atomic<bool>& stop, const RepaintRequest& repaint,
                                      const CameraOptions& options = {});
CaptureHandle start_camera(std::shared_ptr<voice::CameraShared> source, RepaintRequest repaint,
                           CameraOptions options = {});

// --- screen ---------------------------------------------------------------------------------

// The monitors as "name (width×height)": the outputs of the Wayland compositor named by
// WAYLAND_DISPLAY when that is set, else those of the X display named by DISPLAY; empty when
// they cannot be listed.
std::vector<std::string> list_monitors();

// Time between two screenshots at a quality level: 1000 / (5 (level + 1)) ms, 0 low, 2 high,
// anything else medium.
std::chrono::milliseconds screen_capture_period(std::uint8_t level);
// How long to sleep after a screenshot that took `elapsed` (nothing when it took a second or
// more, or longer than the period).
std::chrono::steady_clock::duration screen_capture_rest(std::chrono::steady_clock::duration elapsed,
                                                        std::chrono::milliseconds period);

struct ScreenOptions {
  // Waits between screenshots; tests give one that returns at once or counts.
  std::function<void(std::chrono::steady_clock::duration)> sleep;
};

std::optional<std::string> run_screen_capture(const std::shared_ptr<voice::CameraShared>& source,
                                              std::uint64_t monitor, const std::atomic<bool>& stop,
                                              const ScreenOptions& options = {});
CaptureHandle start_screen_share(std::shared_ptr<voice::CameraShared> source, std::uint64_t monitor,
                                 RepaintRequest repaint);

}  // namespace ravik::gui
