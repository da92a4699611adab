// The camera capture thread over Video4Linux2 and the conversions of its pixel formats.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/voice/video_source.h"
#include "gui/state/capture.h"

namespace ravik::gui {

// The stop flag is raised by the destructor of Owner, not of CaptureShared. The thread holds
// CaptureShared as well, so if the flag depended on that count reaching zero, dropping the handles
// would not stop anything.
CaptureHandle::CaptureHandle(std::shared_ptr<CaptureShared> shared)
    : owner_(std::make_shared<Owner>()) {
  owner_->shared = std::move(shared);
}

std::optional<std::string> CaptureHandle::error() const {
  // A moved-from handle has no owner, so it reports no error rather than dereferencing null.
  if (!owner_ || !owner_->shared) return std::nullopt;
  std::lock_guard lock(owner_->shared->error_mutex);
  return owner_->shared->error;
}

namespace capture_detail {

namespace {

// The list keeps its own reference to the shared flags, so they can still be read and set after
// the last handle is gone.
struct RunningCapture {
  std::thread thread;
  std::shared_ptr<CaptureShared> shared;
};

// Threads still running when the process ends are stopped and joined then, not left to be
// destroyed joinable.
struct CaptureThreads : std::vector<RunningCapture> {
  CaptureThreads() = default;
  CaptureThreads(const CaptureThreads&) = delete;
  CaptureThreads& operator=(const CaptureThreads&) = delete;
  // The declared destructor suppresses the implicit moves, and stop_capture_threads needs one to
  // take the whole list out.
  CaptureThreads(CaptureThreads&&) = default;
  CaptureThreads& operator=(CaptureThreads&&) = default;
  ~CaptureThreads() {
    // Every flag is raised before the first join, so the threads wind down side by side and the
    // wait is about as long as the slowest one, not the sum of all.
    for (auto& r : *this) r.shared->stop = true;
    for (auto& r : *this) {
      if (r.thread.joinable()) r.thread.join();
    }
  }
};

std::mutex capture_threads_mutex;
CaptureThreads capture_threads_running;  // guarded by capture_threads_mutex

// Joins the threads that have ended; the caller holds capture_threads_mutex.
void join_ended() {
  // Since ended is the last thing a thread sets, the join here hardly waits even though the mutex
  // is held. Joining first also matters to erase_if: it moves later entries over removed ones, and
  // assigning to a std::thread that is still joinable terminates the process.
  std::erase_if(capture_threads_running, [](RunningCapture& r) {
    if (!r.shared->ended) return false;
    r.thread.join();
    return true;
  });
}

}  // namespace

// Runs `body` on a thread of its own; its error goes to the console and the slot.
CaptureHandle spawn_capture(const char* tag, RepaintRequest repaint,
                            std::function<std::optional<std::string>(const std::atomic<bool>&)> body) {
  auto shared = std::make_shared<CaptureShared>();
  // Held until the new entry is in the list. A body that fails at once may set ended before
  // push_back, but no other caller can look through the list in between.
  std::lock_guard lock(capture_threads_mutex);
  join_ended();
  try {
    // The closure keeps the bare tag pointer, so the tag must outlive the thread; a string literal
    // such as "camera" does. The flags are kept alive by the captured shared_ptr.
    std::thread thread([shared, tag, repaint = std::move(repaint), body = std::move(body)] {
      std::optional<std::string> error = body(shared->stop);
      if (error) {
        std::fprintf(stderr, "[%s] %s\n", tag, error->c_str());
        {
          std::lock_guard lock(shared->error_mutex);
          shared->error = std::move(error);
        }
        // Asked for after the error is stored and error_mutex released, so a repaint that calls
        // CaptureHandle::error finds the text and does not block on a lock this thread still
        // holds.
        if (repaint) repaint();
      }
      shared->ended = true;
    });
    capture_threads_running.push_back(RunningCapture{std::move(thread), shared});
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  return CaptureHandle(std::move(shared));
}

}  // namespace capture_detail

std::size_t capture_threads() {
  std::lock_guard lock(capture_detail::capture_threads_mutex);
  // Counting also reaps: threads that have ended are joined first, so they are not in the result.
  capture_detail::join_ended();
  return capture_detail::capture_threads_running.size();
}

void stop_capture_threads() {
  // Declared outside the locked block so that its destructor, which may wait for a whole frame,
  // runs after the mutex is released. A capture started meanwhile goes into the emptied list and
  // is not stopped here.
  capture_detail::CaptureThreads all;
  {
    std::lock_guard lock(capture_detail::capture_threads_mutex);
    all = std::move(capture_detail::capture_threads_running);
    capture_detail::capture_threads_running.clear();
  }
  // Its destructor stops and joins them.
}

void join_stopped_capture_threads() {
  capture_detail::CaptureThreads stopped;
  {
    std::lock_guard lock(capture_detail::capture_threads_mutex);
    auto& running = capture_detail::capture_threads_running;
    for (auto it = running.begin(); it != running.end();) {
      // Dropping the last handle sets this flag, so captures that still have a handle stay in the
      // list and keep running.
      if (it->shared->stop) {
        stopped.push_back(std::move(*it));
        it = running.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined outside the lock: a capture start meanwhile does not wait for them.
}

namespace {

std::uint8_t clamp_byte(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// BT.601 studio range, integer form.
void put_yuv(std::uint8_t* px, int y, int u, int v) {
  const int c = y - 16, d = u - 128, e = v - 128;
  px[0] = clamp_byte((298 * c + 409 * e + 128) >> 8);
  px[1] = clamp_byte((298 * c - 100 * d - 208 * e + 128) >> 8);
  px[2] = clamp_byte((298 * c + 516 * d + 128) >> 8);
  px[3] = 255;
}

Result<Bytes> decode_mjpeg(std::uint32_t width, std::uint32_t height, ByteView data) {
  // From here on failures are put in `error` instead of returned, so that the one tjDestroy below
  // runs on every path.
  tjhandle tj = tjInitDecompress();
  if (tj == nullptr) return fail("cannot start the JPEG decoder");
  int w = 0, h = 0, sub = 0, space = 0;
  auto* in = const_cast<unsigned char*>(data.data());
  Bytes out;
  std::string error;
  if (tjDecompressHeader3(tj, in, static_cast<unsigned long>(data.size()), &w, &h, &sub, &space) != 0 || w <= 0 ||
      h <= 0) {
    // The header is read before anything is allocated, so the output is sized only for a picture
    // whose dimensions match the ones set on the camera.
    error = tjGetErrorStr2(tj);
  } else if (static_cast<std::uint32_t>(w) != width || static_cast<std::uint32_t>(h) != height) {
    error = fmt::format("JPEG frame of {}x{} where {}x{} was set", w, h, width, height);
  } else {
    out.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    // Pitch 0 means rows packed without padding, w * 4 bytes each, which is what the buffer was
    // sized for; TJPF_RGBA also fills alpha with 255.
    if (tjDecompress2(tj, in, static_cast<unsigned long>(data.size()), out.data(), w, 0, h, TJPF_RGBA, 0) != 0) {
      error = tjGetErrorStr2(tj);
    }
  }
  tjDestroy(tj);
  if (!error.empty()) return fail(std::move(error));
  return out;
}

}  // namespace

std::optional<CameraFormat> choose_camera_format(std::vector<CameraFormat> formats) {
  if (formats.empty()) return std::nullopt;
  // The widths are unsigned, so the larger operand must come first: 320 - 640 would wrap to a huge
  // distance.
  auto distance = [](const CameraFormat& f) { return f.width > 640 ? f.width - 640 : 640 - f.width; };
  // With 1280 at 60 fps, 640 at 15 and 640 at 30, the last wins: distance 0 beats 640, then 30
  // beats 15. Height and pixel format are not compared, and the stable sort leaves such ties in
  // the order the device listed them.
  std::stable_sort(formats.begin(), formats.end(), [&](const CameraFormat& a, const CameraFormat& b) {
    if (distance(a) != distance(b)) return distance(a) < distance(b);
    return a.fps > b.fps;
  });
  return formats.front();
}

// Yuyv, Rgb, Bgr and Grey convert as many pixels as the data holds and ignore surplus bytes; Mjpeg
// and Nv12 must match the size exactly. The check after the switch then turns a short frame into
// an error, so a success holds at least width * height * 4 bytes.
Result<Bytes> camera_frame_to_rgba(PixelFormat format, std::uint32_t width, std::uint32_t height, ByteView data) {
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  Bytes out;
  switch (format) {
    case PixelFormat::Mjpeg:
      out = TRY(decode_mjpeg(width, height, data));
      break;
    case PixelFormat::Yuyv: {
      if (data.size() % 4 != 0) return fail(fmt::format("YUYV buffer of {} bytes is not a multiple of 4", data.size()));
      // Four bytes Y0 U Y1 V describe two pixels, so data.size() / 2 is the pixel count: 640x480
      // takes 614400 bytes and gives 1228800.
      out.resize(std::min(pixels, data.size() / 2) * 4);
      std::uint8_t* px = out.data();
      // Each round writes 8 bytes, so the second condition stops before a pair that would pass the
      // end of the output.
      for (std::size_t i = 0; i + 4 <= data.size() && static_cast<std::size_t>(px - out.data()) + 8 <= out.size();
           i += 4) {
        put_yuv(px, data[i], data[i + 1], data[i + 3]);
        put_yuv(px + 4, data[i + 2], data[i + 1], data[i + 3]);
        px += 8;
      }
      break;
    }
    case PixelFormat::Nv12: {
      // One chroma pair covers a 2x2 block, so an odd side would leave blocks cut in half and
      // break the offsets below.
      if (width % 2 != 0 || height % 2 != 0) return fail(fmt::format("NV12 frame of odd size {}x{}", width, height));
      if (data.size() != pixels * 3 / 2) {
        return fail(fmt::format("NV12 frame of {} bytes for {}x{}", data.size(), width, height));
      }
      out.resize(pixels * 4);
      const std::uint8_t* chroma = data.data() + pixels;
      for (std::uint32_t row = 0; row < height; ++row) {
        for (std::uint32_t col = 0; col < width; ++col) {
          // The chroma plane has half as many rows, each `width` bytes long with U and V
          // interleaved. Clearing the low bit of col lands on the U of the pair: row 3, col 5 at
          // width 640 reads bytes 644 and 645 of the plane.
          const std::uint8_t* uv = chroma + static_cast<std::size_t>(row / 2) * width + (col & ~1U);
          put_yuv(out.data() + (static_cast<std::size_t>(row) * width + col) * 4,
                  data[static_cast<std::size_t>(row) * width + col], uv[0], uv[1]);
        }
      }
      break;
    }
    case PixelFormat::Rgb:
    case PixelFormat::Bgr: {
      const std::size_t n = std::min(pixels, data.size() / 3);
      out.resize(n * 4);
      const bool bgr = format == PixelFormat::Bgr;
      for (std::size_t i = 0; i < n; ++i) {
        out[i * 4] = data[i * 3 + (bgr ? 2 : 0)];
        out[i * 4 + 1] = data[i * 3 + 1];
        out[i * 4 + 2] = data[i * 3 + (bgr ? 0 : 2)];
        out[i * 4 + 3] = 255;
      }
      break;
    }
    case PixelFormat::Grey: {
      const std::size_t n = std::min(pixels, data.size());
      out.resize(n * 4);
      for (std::size_t i = 0; i < n; ++i) {
        out[i * 4] = out[i * 4 + 1] = out[i * 4 + 2] = data[i];
        out[i * 4 + 3] = 255;
      }
      break;
    }
  }
  // An RGB frame of 640x480 with only 900000 bytes gives 300000 pixels, so 1200000 bytes of the
  // 1228800 needed, and is refused instead of being shown in part.
  if (out.size() < pixels * 4) {
    return fail(fmt::format("frame gives {} bytes where {}x{} needs {}", out.size(), width, height, pixels * 4));
  }
  return out;
}

namespace {

// Reads errno when called, so it must come straight after the failed call, before another call can
// overwrite it.
std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// A signal can interrupt a blocking ioctl with EINTR; that is retried, and any other failure
// returns -1 with errno left for errno_text.
int xioctl(int fd, unsigned long request, void* arg) {
  int r = 0;
  do {
    r = ioctl(fd, request, arg);
  } while (r == -1 && errno == EINTR);
  return r;
}

// Nothing for a format without a conversion here: formats() skips it, while start() fails if the
// camera ends up on it.
std::optional<PixelFormat> pixel_format_of(std::uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_MJPEG: return PixelFormat::Mjpeg;
    case V4L2_PIX_FMT_YUYV: return PixelFormat::Yuyv;
    case V4L2_PIX_FMT_NV12: return PixelFormat::Nv12;
    case V4L2_PIX_FMT_RGB24: return PixelFormat::Rgb;
    case V4L2_PIX_FMT_BGR24: return PixelFormat::Bgr;
    case V4L2_PIX_FMT_GREY: return PixelFormat::Grey;
    default: return std::nullopt;
  }
}

std::uint32_t fourcc_of(PixelFormat f) {
  switch (f) {
    case PixelFormat::Mjpeg: return V4L2_PIX_FMT_MJPEG;
    case PixelFormat::Yuyv: return V4L2_PIX_FMT_YUYV;
    case PixelFormat::Nv12: return V4L2_PIX_FMT_NV12;
    case PixelFormat::Rgb: return V4L2_PIX_FMT_RGB24;
    case PixelFormat::Bgr: return V4L2_PIX_FMT_BGR24;
    case PixelFormat::Grey: return V4L2_PIX_FMT_GREY;
  }
  return V4L2_PIX_FMT_YUYV;
}

// An open capture device; closes (and unmaps) on destruction.
class Device {
 public:
  Device() = default;
  // A copy would close the same descriptor and unmap the same buffers a second time.
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device() {
    // start() records each buffer as soon as it is mapped, so this also cleans up after a start
    // that failed halfway.
    for (auto& [ptr, len] : buffers_) munmap(ptr, len);
    if (fd_ >= 0) ::close(fd_);
  }

  Result<void> open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return fail(errno_text(path));
    v4l2_capability cap{};
    if (xioctl(fd_, VIDIOC_QUERYCAP, &cap) != 0) return fail(errno_text(path + " is not a video device"));
    // On a device with several nodes `capabilities` describes the whole device, and `device_caps`,
    // when present, just the node that was opened. Testing the former could accept a node that
    // cannot capture.
    const std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? cap.device_caps : cap.capabilities;
    if ((caps & V4L2_CAP_VIDEO_CAPTURE) == 0 || (caps & V4L2_CAP_STREAMING) == 0) {
      return fail(path + " cannot stream video capture");
    }
    return {};
  }

  // The discrete sizes and rates of the formats this thread asks for.
  Result<std::vector<CameraFormat>> formats() {
    std::vector<CameraFormat> out;
    for (std::uint32_t i = 0;; ++i) {
      v4l2_fmtdesc desc{};
      desc.index = i;
      desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      if (xioctl(fd_, VIDIOC_ENUM_FMT, &desc) != 0) {
        // EINVAL is how the driver marks the end of the list. When it comes at index 0 the list is
        // empty, which is not an error: the camera then runs in its current format.
        if (errno == EINVAL) break;
        return fail(errno_text("cannot list the camera formats"));
      }
      auto format = pixel_format_of(desc.pixelformat);
      // Grey is never offered as a choice, but a camera whose current format is grey can still be
      // read when nothing was chosen.
      if (!format || *format == PixelFormat::Grey) continue;
      for (std::uint32_t j = 0;; ++j) {
        v4l2_frmsizeenum size{};
        size.index = j;
        size.pixel_format = desc.pixelformat;
        if (xioctl(fd_, VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
        std::uint32_t w = 0, h = 0;
        if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
          w = size.discrete.width;
          h = size.discrete.height;
        } else {
          // A range is reduced to one entry, the size nearest 640x480 within its limits: widths
          // 160 to 1920 give 640, a minimum of 1280 gives 1280.
          w = std::clamp<std::uint32_t>(640, size.stepwise.min_width, size.stepwise.max_width);
          h = std::clamp<std::uint32_t>(480, size.stepwise.min_height, size.stepwise.max_height);
        }
        for (std::uint32_t fps : rates(desc.pixelformat, w, h)) out.push_back({w, h, fps, *format});
        if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
      }
    }
    return out;
  }

  // Sets the chosen format (or keeps the current one) and starts the stream.
  Result<void> start(const std::optional<CameraFormat>& wanted) {
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Read first so that fields not set below keep the driver's values, and so that there is a
    // format to work with when none is wanted.
    if (xioctl(fd_, VIDIOC_G_FMT, &f) != 0) return fail(errno_text("cannot read the camera format"));
    if (wanted) {
      f.fmt.pix.width = wanted->width;
      f.fmt.pix.height = wanted->height;
      f.fmt.pix.pixelformat = fourcc_of(wanted->format);
      f.fmt.pix.field = V4L2_FIELD_ANY;
      if (xioctl(fd_, VIDIOC_S_FMT, &f) != 0) return fail(errno_text("cannot set the camera format"));
    }
    auto format = pixel_format_of(f.fmt.pix.pixelformat);
    if (!format) return fail("the camera delivers a pixel format that cannot be read");
    // S_FMT may adjust what was asked and writes the result back into f. The size is therefore
    // taken from f, not from `wanted`; otherwise frames would be converted with the wrong
    // dimensions.
    format_ = {f.fmt.pix.width, f.fmt.pix.height, 0, *format};
    stride_ = f.fmt.pix.bytesperline;
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_, VIDIOC_G_PARM, &parm) == 0 && (parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME) != 0) {
      std::uint32_t fps = wanted ? wanted->fps : highest_rate(f.fmt.pix.pixelformat, f.fmt.pix.width, f.fmt.pix.height);
      // A rate of 0 means the driver listed none, so its own setting is left alone. The field is
      // an interval in seconds, hence 30 fps is 1/30.
      if (fps > 0) {
        parm.parm.capture.timeperframe = {1, fps};
        (void)xioctl(fd_, VIDIOC_S_PARM, &parm);  // a camera that keeps its own rate still works
      }
    }
    v4l2_requestbuffers req{};
    req.count = 4;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_, VIDIOC_REQBUFS, &req) != 0 || req.count == 0) {
      return fail(errno_text("cannot get camera buffers"));
    }
    // The driver may grant another number than the 4 asked for, so the loop follows the count it
    // wrote back. Buffers are stored in index order, which next_frame relies on, and queued before
    // STREAMON so that the driver has somewhere to put the first frames.
    for (std::uint32_t i = 0; i < req.count; ++i) {
      v4l2_buffer buf{};
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      buf.index = i;
      if (xioctl(fd_, VIDIOC_QUERYBUF, &buf) != 0) return fail(errno_text("cannot get camera buffers"));
      void* p = mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, buf.m.offset);
      if (p == MAP_FAILED) return fail(errno_text("cannot map camera buffers"));
      buffers_.emplace_back(p, buf.length);
      if (xioctl(fd_, VIDIOC_QBUF, &buf) != 0) return fail(errno_text("cannot queue camera buffers"));
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_, VIDIOC_STREAMON, &type) != 0) return fail(errno_text("cannot start the camera stream"));
    return {};
  }

  void stop_stream() {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    (void)xioctl(fd_, VIDIOC_STREAMOFF, &type);
  }

  // Waits for the next frame and hands it to `take` as RGBA.
  Result<Bytes> next_frame() {
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    // The device is opened without O_NONBLOCK, so this sleeps until a frame is ready; a stop
    // request is noticed only after that.
    if (xioctl(fd_, VIDIOC_DQBUF, &buf) != 0) return fail(errno_text("cannot read a camera frame"));
    if (buf.index >= buffers_.size()) return fail("the camera returned an unknown buffer");
    const auto* base = static_cast<const std::uint8_t*>(buffers_[buf.index].first);
    // Limited to the mapped length so that a larger bytesused cannot lead to reads past the
    // mapping.
    ByteView data(base, std::min<std::size_t>(buf.bytesused, buffers_[buf.index].second));
    Bytes packed = compact(data);
    // Converted before the buffer is queued again, since the driver may then overwrite it. A
    // failed conversion still gives the buffer back, and the result owns its bytes.
    Result<Bytes> rgba =
        camera_frame_to_rgba(format_.format, format_.width, format_.height, packed.empty() ? data : ByteView(packed));
    (void)xioctl(fd_, VIDIOC_QBUF, &buf);
    return rgba;
  }

  const CameraFormat& format() const { return format_; }

 private:
  std::vector<std::uint32_t> rates(std::uint32_t fourcc, std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t k = 0;; ++k) {
      v4l2_frmivalenum ival{};
      ival.index = k;
      ival.pixel_format = fourcc;
      ival.width = w;
      ival.height = h;
      if (xioctl(fd_, VIDIOC_ENUM_FRAMEINTERVALS, &ival) != 0) break;
      // For a range the shortest interval is taken, which is the highest rate.
      const v4l2_fract& t = ival.type == V4L2_FRMIVAL_TYPE_DISCRETE ? ival.discrete : ival.stepwise.min;
      // Interval inverted to whole frames per second, rounded down: 1/30 gives 30, 1001/30000
      // gives 29.
      if (t.numerator > 0) out.push_back(t.denominator / t.numerator);
      if (ival.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;
    }
    // The list is never empty: a size without known rates stays a candidate in formats(), and
    // highest_rate can dereference its maximum.
    if (out.empty()) out.push_back(0);
    return out;
  }

  std::uint32_t highest_rate(std::uint32_t fourcc, std::uint32_t w, std::uint32_t h) {
    auto all = rates(fourcc, w, h);
    return *std::max_element(all.begin(), all.end());
  }

  // Packed formats whose rows carry padding are copied without it; empty when nothing to do.
  Bytes compact(ByteView data) const {
    std::size_t bpp = 0;
    switch (format_.format) {
      case PixelFormat::Yuyv: bpp = 2; break;
      case PixelFormat::Rgb:
      case PixelFormat::Bgr: bpp = 3; break;
      case PixelFormat::Grey: bpp = 1; break;
      default: return {};
    }
    // A YUYV row 636 pixels wide is 1272 bytes; with a stride of 1280 the last 8 of each row are
    // dropped. Left in, they would shift every following row sideways.
    const std::size_t row = format_.width * bpp;
    if (stride_ <= row) return {};
    Bytes out;
    out.reserve(row * format_.height);
    // Tests for the row without its padding, so a last row that lacks the padding is still copied.
    for (std::size_t r = 0; r < format_.height && (r * stride_ + row) <= data.size(); ++r) {
      out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(r * stride_),
                 data.begin() + static_cast<std::ptrdiff_t>(r * stride_ + row));
    }
    return out;
  }

  int fd_ = -1;
  std::vector<std::pair<void*, std::size_t>> buffers_;
  CameraFormat format_;
  std::uint32_t stride_ = 0;
};

}  // namespace

std::optional<std::string> run_camera(const std::shared_ptr<voice::CameraShared>& source,
                                      const std::atomic<bool>& stop, const RepaintRequest& repaint,
                                      const CameraOptions& options) {
  std::optional<CameraFormat> chosen;
  {
    // Lives in its own block so that the device is closed again before the capture opens it.
    Device probe;
    if (auto r = probe.open(options.device); !r) return r.error().text();
    auto formats = probe.formats();
    if (!formats) return formats.error().text();
    // An empty list gives no choice, and start() then keeps the camera's current format.
    chosen = choose_camera_format(std::move(*formats));
  }
  Device camera;
  if (auto r = camera.open(options.device); !r) return r.error().text();
  if (auto r = camera.start(chosen); !r) return r.error().text();
  for (;;) {
    if (stop) {
      camera.stop_stream();
      return std::nullopt;
    }
    auto rgba = camera.next_frame();
    // Any failed frame ends the capture; the text returned here is what spawn_capture prints and
    // stores.
    if (!rgba) return rgba.error().text();
    voice::push_video_frame(source, camera.format().width, camera.format().height, *rgba);
    if (repaint) repaint();
  }
}

CaptureHandle start_camera(std::shared_ptr<voice::CameraShared> source, RepaintRequest repaint,
                           CameraOptions options) {
  // Copied up front because the original is moved into spawn_capture, which uses it when the
  // capture fails, while this copy is called after every frame.
  RepaintRequest for_frames = repaint;
  return capture_detail::spawn_capture(
      "camera", std::move(repaint),
      [source = std::move(source), for_frames = std::move(for_frames),
       options = std::move(options)](const std::atomic<bool>& stop) {
        return run_camera(source, stop, for_frames, options);
      });
}

}  // namespace ravik::gui
