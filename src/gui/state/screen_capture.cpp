// The screen capture thread: on X11, screenshots of one monitor of the display (as RandR lists
// them; the whole screen where it lists none) through a shared memory segment (MIT-SHM), or
// through a plain image request where the server offers none; on Wayland, of one output
// (wayland_capture.h).
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/voice/video_quality.h"
#include "core/voice/video_source.h"
#include "gui/state/capture.h"
#include "gui/state/wayland_capture.h"

namespace ravik::gui {

namespace {

constexpr const char* kNoMonitors = "мониторы не найдены";

// One monitor: an area of a screen's root window.
struct ScreenInfo {
  xcb_window_t root = 0;
  std::int16_t x = 0, y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t depth = 0;
  std::string name;  // empty when it cannot be read
};

// One X connection; closes on destruction.
class Display {
 public:
  // xcb_connect gives an object even on failure, so nothing is checked here; screens() reports the
  // error and has to come before capture().
  Display() : conn_(xcb_connect(nullptr, nullptr)) {}
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;
  // The shared segment goes first, since detaching it sends a request over the connection.
  ~Display() {
    detach_segment();
    xcb_disconnect(conn_);
  }

  // The active monitors of every screen, in the order RandR gives them; a screen of which RandR
  // lists none (no extension, or one older than 1.5) counts as one monitor.
  Result<std::vector<ScreenInfo>> screens() const {
    if (xcb_connection_has_error(conn_) != 0) return fail("cannot connect to the X display");
    std::vector<ScreenInfo> out;
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_)); it.rem > 0; xcb_screen_next(&it)) {
      const ScreenInfo whole{it.data->root, 0, 0, it.data->width_in_pixels, it.data->height_in_pixels,
                             it.data->root_depth, {}};
      // One root can span several monitors; when none is listed, or none fits inside it, the
      // entire root stands in with an empty name.
      auto monitors = randr_monitors(whole);
      if (monitors.empty()) {
        out.push_back(whole);
      } else {
        out.insert(out.end(), monitors.begin(), monitors.end());
      }
    }
    return out;
  }

  // The monitor's area as RGBA.
  Result<Bytes> capture(const ScreenInfo& s) {
    // Both depths are read as four bytes per pixel, on which the size and the byte swap depend;
    // 1920 x 1080 needs 8,294,400 bytes.
    if (s.depth != 24 && s.depth != 32) return fail(fmt::format("screen depth {} is not supported", s.depth));
    const std::size_t size = static_cast<std::size_t>(s.width) * s.height * 4;
    if (size == 0) return fail("the screen has no size");
    // Shared memory spares sending the pixels over the connection: the server writes them into
    // memory_ and the reply only says that it is done. When the segment cannot be set up, this
    // frame uses the plain request below.
    if (use_shm() && ensure_segment(size)) {
      auto cookie = xcb_shm_get_image(conn_, s.root, s.x, s.y, static_cast<std::uint16_t>(s.width),
                                      static_cast<std::uint16_t>(s.height), ~0U, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0);
      xcb_generic_error_t* error = nullptr;
      auto* reply = xcb_shm_get_image_reply(conn_, cookie, &error);
      if (reply != nullptr) {
        std::free(reply);
        return bgrx_to_rgba(static_cast<const std::uint8_t*>(memory_), size);
      }
      // The error is null if the connection broke, which free accepts. The plain request then runs
      // for this same frame, so a failure of shared memory alone does not end the share.
      std::free(error);
      detach_segment();
      shm_ok_ = false;  // fall back for good
    }
    auto cookie = xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, s.root, s.x, s.y, static_cast<std::uint16_t>(s.width),
                                static_cast<std::uint16_t>(s.height), ~0U);
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_get_image_reply(conn_, cookie, &error);
    if (reply == nullptr) {
      std::string text = error != nullptr ? fmt::format("X error {} while reading the screen", error->error_code)
                                          : std::string("the X connection was lost");
      std::free(error);
      return fail(std::move(text));
    }
    // The conversion reads exactly size bytes, so a shorter reply has to be refused before it.
    const auto len = static_cast<std::size_t>(xcb_get_image_data_length(reply));
    Result<Bytes> out = len < size ? Result<Bytes>(fail("the screen image is short"))
                                   : bgrx_to_rgba(xcb_get_image_data(reply), size);
    std::free(reply);
    return out;
  }

 private:
  std::vector<ScreenInfo> randr_monitors(const ScreenInfo& whole) const {
    std::vector<ScreenInfo> out;
    // Owned and cached by xcb, unlike the replies below, so it is not freed.
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_, &xcb_randr_id);
    if (ext == nullptr || ext->present == 0) return out;
    auto* version = xcb_randr_query_version_reply(conn_, xcb_randr_query_version(conn_, 1, 5), nullptr);
    const bool has_monitors = version != nullptr && (version->major_version > 1 || version->minor_version >= 5);
    std::free(version);
    if (!has_monitors) return out;
    auto* reply = xcb_randr_get_monitors_reply(conn_, xcb_randr_get_monitors(conn_, whole.root, 1), nullptr);
    if (reply == nullptr) return out;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
      // The sums below are done in int, so the 16-bit values do not wrap: on a root 1920 wide, x =
      // 1000 with width 1000 ends at 2000 and is left out.
      const xcb_randr_monitor_info_t& m = *it.data;
      // An area reaching past the root window could not be read.
      if (m.width == 0 || m.height == 0 || m.x < 0 || m.y < 0 || m.x + m.width > static_cast<int>(whole.width) ||
          m.y + m.height > static_cast<int>(whole.height)) {
        continue;
      }
      ScreenInfo info{whole.root, m.x, m.y, m.width, m.height, whole.depth, atom_name(m.name)};
      out.push_back(std::move(info));
    }
    std::free(reply);
    return out;
  }

  std::string atom_name(xcb_atom_t atom) const {
    if (atom == XCB_ATOM_NONE) return {};
    auto* reply = xcb_get_atom_name_reply(conn_, xcb_get_atom_name(conn_, atom), nullptr);
    if (reply == nullptr) return {};
    // The name in the reply has no terminating zero, so its length is passed along.
    std::string name(xcb_get_atom_name_name(reply), static_cast<std::size_t>(xcb_get_atom_name_name_length(reply)));
    std::free(reply);
    return name;
  }

  // Input bytes are read as blue, green, red and a filler: 10, 20, 30, 0 becomes 30, 20, 10, 255.
  // The filler is not copied because it need not hold an alpha value. size must be a multiple of
  // four.
  static Bytes bgrx_to_rgba(const std::uint8_t* in, std::size_t size) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; i += 4) {
      out[i] = in[i + 2];
      out[i + 1] = in[i + 1];
      out[i + 2] = in[i];
      out[i + 3] = 255;
    }
    return out;
  }

  bool use_shm() {
    // The query runs once per connection. The separate flag matters because capture() may later
    // clear shm_ok_, and asking again would turn it back on.
    if (!shm_checked_) {
      shm_checked_ = true;
      auto* reply = xcb_shm_query_version_reply(conn_, xcb_shm_query_version(conn_), nullptr);
      shm_ok_ = reply != nullptr;
      std::free(reply);
    }
    return shm_ok_;
  }

  bool ensure_segment(std::size_t size) {
    // A large enough segment is kept, so repeated captures of one area allocate only once.
    if (memory_ != nullptr && segment_size_ >= size) return true;
    detach_segment();
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* mem = shmat(id, nullptr, 0);
    // shmat reports failure as -1, not as null; the new id is then removed, or the segment would
    // outlive the program.
    if (mem == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return false;
    }
    segment_ = xcb_generate_id(conn_);
    // The checked attach waits for the server's answer, so both sides hold the segment before it
    // is marked for removal. A server that cannot reach this machine's shared memory fails here.
    xcb_generic_error_t* error = xcb_request_check(conn_, xcb_shm_attach_checked(conn_, segment_, id, 0));
    // Marked for removal now: the segment goes away with the last detach, even after a crash.
    shmctl(id, IPC_RMID, nullptr);
    if (error != nullptr) {
      std::free(error);
      shmdt(mem);
      return false;
    }
    // Set only when everything worked: a non-null memory_ means that segment_ and segment_size_
    // are valid too.
    memory_ = mem;
    segment_size_ = size;
    return true;
  }

  // Does nothing without a segment, so the destructor, the fallback and the switch to a larger
  // segment can all call it. The flush sends the detach at once instead of leaving it in the
  // buffer.
  void detach_segment() {
    if (memory_ == nullptr) return;
    xcb_shm_detach(conn_, segment_);
    xcb_flush(conn_);
    shmdt(memory_);
    memory_ = nullptr;
    segment_size_ = 0;
  }

  xcb_connection_t* conn_;
  bool shm_checked_ = false, shm_ok_ = false;
  xcb_shm_seg_t segment_ = 0;
  void* memory_ = nullptr;
  std::size_t segment_size_ = 0;
};

// "name (width×height)"; a monitor whose name cannot be read goes by its 1-based position.
std::string monitor_label(std::size_t index, const std::string& name, std::int64_t width, std::int64_t height) {
  // Index 0 without a name at 1920 by 1080 gives "1 (1920×1080)"; a named output of unknown size
  // shows the name alone.
  const std::string shown = name.empty() ? std::to_string(index + 1) : name;
  if (width <= 0 || height <= 0) return shown;
  return fmt::format("{} ({}\u00d7{})", shown, width, height);
}

}  // namespace

// A label's position is the monitor number that run_screen_capture takes, since both walk the same
// list in the same order. A failed connection gives an empty list rather than an error.
std::vector<std::string> list_monitors() {
  std::vector<std::string> out;
  if (wayland_capture::wanted()) {
    auto connection = wayland_capture::Connection::open();
    if (!connection) return {};
    const auto& outputs = connection->outputs();
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      out.push_back(monitor_label(i, outputs[i].name, outputs[i].width, outputs[i].height));
    }
    return out;
  }
  Display display;
  auto screens = display.screens();
  if (!screens) return {};
  for (std::size_t i = 0; i < screens->size(); ++i) {
    const auto& s = (*screens)[i];
    out.push_back(monitor_label(i, s.name, s.width, s.height));
  }
  return out;
}

std::chrono::milliseconds screen_capture_period(std::uint8_t level) {
  // Each step adds five frames a second: level 0 gives 200 ms, 1 gives 100 ms and 2 gives 66 ms
  // after integer division. Any other level counts as 1.
  const int l = level == 0 ? 0 : level == 2 ? 2 : 1;
  return std::chrono::milliseconds(1000 / (5 * (l + 1)));
}

std::chrono::steady_clock::duration screen_capture_rest(std::chrono::steady_clock::duration elapsed,
                                                        std::chrono::milliseconds period) {
  // With a 100 ms period, 30 ms of work leaves 70 ms of rest and 130 ms leaves none; the second
  // test keeps the result from going negative.
  if (elapsed >= std::chrono::seconds(1) || period < elapsed) return {};
  return period - elapsed;
}

namespace {

// Takes screenshots with `grab` (width, height and RGBA, or the error that ends the share) at the
// quality's pace until the stop flag is set.
template <class Grab>
std::optional<std::string> capture_loop(const std::shared_ptr<voice::CameraShared>& source,
                                        const std::atomic<bool>& stop, const ScreenOptions& options, Grab grab) {
  // The flag is read once per round, so a stop takes effect after the current grab, push and rest.
  while (!stop) {
    const auto started = std::chrono::steady_clock::now();
    std::uint32_t width = 0, height = 0;
    auto rgba = grab(width, height);
    // A text means the share ended on an error; the empty result after the loop means it was
    // stopped.
    if (!rgba) return rgba.error().text();
    voice::push_video_frame(source, width, height, *rgba);
    // Read again each round, so a change of quality alters the pace without a restart.
    const auto period = screen_capture_period(static_cast<std::uint8_t>(voice::video_quality()));
    const auto rest = screen_capture_rest(std::chrono::steady_clock::now() - started, period);
    if (rest.count() > 0) {
      if (options.sleep) {
        options.sleep(rest);
      } else {
        std::this_thread::sleep_for(rest);
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> run_wayland_capture(const std::shared_ptr<voice::CameraShared>& source,
                                               std::uint64_t monitor, const std::atomic<bool>& stop,
                                               const ScreenOptions& options) {
  auto connection = wayland_capture::Connection::open();
  if (!connection) return connection.error().text();
  const std::size_t count = connection->outputs().size();
  if (count == 0) return std::string(kNoMonitors);
  // A number past the end, as after a monitor was unplugged, falls back to the first output.
  const std::size_t index = monitor < count ? static_cast<std::size_t>(monitor) : 0;
  return capture_loop(source, stop, options, [&](std::uint32_t& width, std::uint32_t& height) -> Result<Bytes> {
    auto frame = connection->capture(index);
    if (!frame) return fail(frame.error());
    // Taken from each frame, so a size change during the share is passed on, unlike the X11 path
    // with its fixed area.
    width = frame->width;
    height = frame->height;
    return std::move(frame->rgba);
  });
}

}  // namespace

std::optional<std::string> run_screen_capture(const std::shared_ptr<voice::CameraShared>& source,
                                              std::uint64_t monitor, const std::atomic<bool>& stop,
                                              const ScreenOptions& options) {
  if (wayland_capture::wanted()) return run_wayland_capture(source, monitor, stop, options);
  Display display;
  auto screens = display.screens();
  if (!screens) return screens.error().text();
  if (screens->empty()) return std::string(kNoMonitors);
  // Copied once at the start, so the area stays the same for the whole share. A number out of
  // range selects the first monitor.
  const ScreenInfo screen = monitor < screens->size() ? (*screens)[monitor] : screens->front();
  return capture_loop(source, stop, options, [&](std::uint32_t& width, std::uint32_t& height) {
    width = screen.width;
    height = screen.height;
    return display.capture(screen);
  });
}

CaptureHandle start_screen_share(std::shared_ptr<voice::CameraShared> source, std::uint64_t monitor,
                                 RepaintRequest repaint) {
  // The callable owns the source, so the source lives at least as long as the callable does.
  return capture_detail::spawn_capture("screen", std::move(repaint),
                                       [source = std::move(source), monitor](const std::atomic<bool>& stop) {
                                         return run_screen_capture(source, monitor, stop);
                                       });
}

}  // namespace ravik::gui
