/*
 * Takes screenshots of Wayland outputs through the wlr-screencopy protocol and hands them back as
 * tightly packed RGBA. Opening a connection binds the globals in one roundtrip and collects the
 * outputs' names and modes in a second; each capture then asks for a frame, waits for the offered
 * buffer layout, lets the compositor copy into shared memory and converts the pixels. Listener
 * callbacks only record what arrived, and one dispatch loop runs them until the awaited flag is
 * set. The connection state owns the protocol objects and one buffer that later captures reuse.
 */
#include "gui/state/wayland_capture.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <wayland-client.h>

#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace ravik::gui::wayland_capture {

namespace {

// The largest output a screenshot is taken of: the compositor's sizes are held only within it.
constexpr std::uint32_t kMaxSide = 16384;
// How long the compositor may take to answer one request.
constexpr int kAnswerMs = 5000;

// An entry's place in the list is the index that capture() takes, and the same place in `outputs`
// holds its name and size.
struct OutputEntry {
  wl_output* proxy = nullptr;
  std::uint32_t global = 0;
  Output info;
};

// What the compositor said about one screenshot.
struct FrameOffer {
  // Set by the shared-memory buffer event; the four layout values below mean something only once
  // it is true.
  bool shm = false;
  std::uint32_t format = 0, width = 0, height = 0, stride = 0;
  bool offers_done = false;  // buffer_done arrives (version 3): wait for it before copying
  bool buffers_done = false;
  bool y_invert = false;
  bool ready = false, failed = false;
};

}  // namespace

// The listeners hold raw pointers to this object and into its `outputs`, so it lives on the heap
// behind a unique_ptr: moving a Connection leaves its address as it was.
struct Connection::State {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_shm* shm = nullptr;
  zwlr_screencopy_manager_v1* manager = nullptr;
  // The version bound, not the one advertised; capture() reads it to know whether buffer_done will
  // come.
  std::uint32_t manager_version = 0;
  std::vector<OutputEntry> entries;
  // Sized once in open(), before the listeners take the addresses of its elements; resizing it
  // later would leave them dangling.
  std::vector<Output> outputs;
  // The one shared-memory buffer, kept while the screenshots keep their format and size.
  wl_buffer* buffer = nullptr;
  void* memory = nullptr;
  std::size_t memory_size = 0;
  // The layout `buffer` was made with, compared with each new offer; without a buffer the values
  // are not looked at.
  std::uint32_t buffer_format = 0, buffer_width = 0, buffer_height = 0, buffer_stride = 0;

  // Also runs on a half-filled state when open() fails early, hence the null checks. The display
  // goes last, because every other object here is a proxy that belongs to it.
  ~State() {
    drop_buffer();
    for (auto& e : entries) {
      // The release request exists from version 3 of wl_output on; an older binding can only be
      // dropped on the client's side.
      if (wl_output_get_version(e.proxy) >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
        wl_output_release(e.proxy);
      } else {
        wl_output_destroy(e.proxy);
      }
    }
    if (manager != nullptr) zwlr_screencopy_manager_v1_destroy(manager);
    if (shm != nullptr) wl_shm_destroy(shm);
    if (registry != nullptr) wl_registry_destroy(registry);
    if (display != nullptr) wl_display_disconnect(display);
  }

  // Clears the pointers as well, so a second call does nothing and ensure_buffer() that fails
  // halfway leaves no stale buffer behind.
  void drop_buffer() {
    if (buffer != nullptr) wl_buffer_destroy(buffer);
    if (memory != nullptr) munmap(memory, memory_size);
    buffer = nullptr;
    memory = nullptr;
    memory_size = 0;
  }

  // Reads and handles events until `done()` holds, the compositor stops answering for the
  // deadline, or the connection fails.
  template <class Done>
  Result<void> dispatch_until(Done done) {
    while (!done()) {
      if (wl_display_dispatch_pending(display) < 0) return fail(connection_error());
      // The events just handled may have brought the answer; polling now would wait for one that
      // has already come.
      if (done()) break;
      // libwayland refuses to prepare a read while events are still queued, so these are handled
      // first. Once it succeeds, each path has to end in either wl_display_read_events or
      // wl_display_cancel_read.
      while (wl_display_prepare_read(display) != 0) {
        if (wl_display_dispatch_pending(display) < 0) return fail(connection_error());
      }
      // EAGAIN means the socket is full for the moment: the unsent requests stay in libwayland's
      // buffer, and the loop goes on to read.
      if (wl_display_flush(display) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display);
        return fail(connection_error());
      }
      pollfd p{wl_display_get_fd(display), POLLIN, 0};
      const int n = poll(&p, 1, kAnswerMs);
      if (n <= 0) {
        wl_display_cancel_read(display);
        return fail("the Wayland compositor did not answer");
      }
      // This only queues the events; their listeners run at the top of the next turn.
      if (wl_display_read_events(display) < 0) return fail(connection_error());
    }
    return {};
  }

  // The compositor handles requests in order, so when the sync callback fires, it has dealt with
  // everything sent before it and its replies to that have been dispatched.
  Result<void> roundtrip() {
    bool done = false;
    wl_callback* cb = wl_display_sync(display);
    // Static because libwayland keeps the pointer to the listener table and makes no copy.
    static const wl_callback_listener listener = {
        [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
    wl_callback_add_listener(cb, &listener, &done);
    auto r = dispatch_until([&] { return done; });
    // Destroyed on failure too: a late event would otherwise write to `done` after this frame is
    // gone.
    wl_callback_destroy(cb);
    return r;
  }

  // When libwayland recorded no error of its own, the text falls back to EPIPE, a broken pipe.
  std::string connection_error() const {
    const int code = wl_display_get_error(display);
    return fmt::format("the Wayland connection failed: {}", std::strerror(code != 0 ? code : EPIPE));
  }

  // Expects an offer whose size and stride capture() has already checked. A matching buffer is
  // reused with the previous picture still in it, and the next copy writes over that.
  Result<void> ensure_buffer(const FrameOffer& offer) {
    if (buffer != nullptr && buffer_format == offer.format && buffer_width == offer.width &&
        buffer_height == offer.height && buffer_stride == offer.stride) {
      return {};
    }
    drop_buffer();
    // With the limits in capture() this is at most 65536 * 16384 = 1'073'741'824 bytes, which fits
    // the signed 32-bit size the pool takes.
    const std::size_t size = static_cast<std::size_t>(offer.stride) * offer.height;
    const int fd = memfd_create("ravik-screen", MFD_CLOEXEC);
    if (fd < 0) return fail(fmt::format("no shared memory for the screenshot: {}", std::strerror(errno)));
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
      close(fd);
      return fail(fmt::format("no shared memory for the screenshot: {}", std::strerror(errno)));
    }
    void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mem == MAP_FAILED) {
      close(fd);
      return fail(fmt::format("no shared memory for the screenshot: {}", std::strerror(errno)));
    }
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<std::int32_t>(size));
    buffer = wl_shm_pool_create_buffer(pool, 0, static_cast<std::int32_t>(offer.width),
                                       static_cast<std::int32_t>(offer.height),
                                       static_cast<std::int32_t>(offer.stride), offer.format);
    // The buffer keeps the memory: the pool and the descriptor are not needed past this.
    wl_shm_pool_destroy(pool);
    close(fd);
    // Recorded only after the mapping succeeded, so MAP_FAILED never reaches munmap in
    // drop_buffer().
    memory = mem;
    memory_size = size;
    buffer_format = offer.format;
    buffer_width = offer.width;
    buffer_height = offer.height;
    buffer_stride = offer.stride;
    return {};
  }
};

namespace {

// Runs once for each global the compositor announces, in no order to rely on. The versions are
// capped at what the listener tables below have handlers for, so no event arrives without one.
void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
  auto* s = static_cast<Connection::State*>(data);
  const std::string_view iface(interface);
  if (iface == wl_shm_interface.name && s->shm == nullptr) {
    s->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (iface == zwlr_screencopy_manager_v1_interface.name && s->manager == nullptr) {
    s->manager_version = std::min<std::uint32_t>(version, 3);
    s->manager = static_cast<zwlr_screencopy_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_screencopy_manager_v1_interface, s->manager_version));
  } else if (iface == wl_output_interface.name) {
    // Version 4 names the output.
    const std::uint32_t v = std::min<std::uint32_t>(version, 4);
    s->entries.push_back({static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, v)), name, {}});
  }
}

// Must exist even though it does nothing, as libwayland aborts on a null handler. An output that
// goes away keeps its entry, so the other indexes do not shift.
void on_global_remove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

Output& output_of(void* data) { return *static_cast<Output*>(data); }

// The handlers stand in the protocol's event order: geometry, mode, done, scale, name,
// description. The name comes only from version 4 on; below that it keeps its default.
const wl_output_listener kOutputListener = {
    [](void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, const char*,
       const char*, std::int32_t) {},
    [](void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height, std::int32_t) {
      // A compositor may list several modes; only the one in use gives the size.
      if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
      output_of(data).width = width;
      output_of(data).height = height;
    },
    [](void*, wl_output*) {},
    [](void*, wl_output*, std::int32_t) {},
    [](void* data, wl_output*, const char* name) { output_of(data).name = name; },
    [](void*, wl_output*, const char*) {},
};

// The data is the FrameOffer on capture()'s stack, valid as long as the frame proxy is destroyed
// first.
FrameOffer& offer_of(void* data) { return *static_cast<FrameOffer*>(data); }

const zwlr_screencopy_frame_v1_listener kFrameListener = {
    [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t format, std::uint32_t width, std::uint32_t height,
       std::uint32_t stride) {
      auto& o = offer_of(data);
      o.shm = true;
      o.format = format;
      o.width = width;
      o.height = height;
      o.stride = stride;
    },
    [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
      offer_of(data).y_invert = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
    },
    [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {
      offer_of(data).ready = true;
    },
    [](void* data, zwlr_screencopy_frame_v1*) { offer_of(data).failed = true; },
    [](void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
    // A dma-buf is offered beside shared memory, which every wlroots compositor offers for this
    // protocol; the screenshot is read on the CPU either way, so shared memory is taken.
    [](void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {},
    [](void* data, zwlr_screencopy_frame_v1*) { offer_of(data).buffers_done = true; },
};

// The byte of red, green and blue within a little-endian 32-bit pixel of a shm format; none for
// the formats a screenshot is not taken in.
std::optional<std::array<int, 3>> channel_bytes(std::uint32_t format) {
  switch (format) {
    // As a little-endian number 0xXXRRGGBB lies in memory as blue, green, red, X, so red is byte 2
    // and blue byte 0. The fourth byte is ignored, which is why the X and A variants share a case.
    case WL_SHM_FORMAT_XRGB8888:
    case WL_SHM_FORMAT_ARGB8888:
      return std::array<int, 3>{2, 1, 0};
    case WL_SHM_FORMAT_XBGR8888:
    case WL_SHM_FORMAT_ABGR8888:
      return std::array<int, 3>{0, 1, 2};
    default:
      return std::nullopt;
  }
}

}  // namespace

bool wanted() {
  // An unset or empty variable counts as no Wayland here, although wl_display_connect(nullptr)
  // would then try its default socket name.
  const char* d = std::getenv("WAYLAND_DISPLAY");
  return d != nullptr && *d != '\0';
}

// The special members are defined in this file because unique_ptr needs the complete State to
// destroy it. A moved-from Connection holds no state, so outputs() and capture() must not be
// called on it.
Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::open() {
  auto s = std::make_unique<State>();
  s->display = wl_display_connect(nullptr);
  if (s->display == nullptr) return fail("cannot connect to the Wayland compositor");
  s->registry = wl_display_get_registry(s->display);
  wl_registry_add_listener(s->registry, &kRegistryListener, s.get());
  // Returning early is enough to clean up: the unique_ptr destroys whatever has been bound so far.
  if (auto r = s->roundtrip(); !r) return fail(r.error());
  if (s->manager == nullptr) return fail("the Wayland compositor offers no screen copy (zwlr_screencopy_manager_v1)");
  if (s->shm == nullptr) return fail("the Wayland compositor offers no shared memory");
  // The outputs' names and modes arrive once each is bound.
  s->outputs.resize(s->entries.size());
  // Attached before the second roundtrip, since libwayland drops events of a proxy that has no
  // listener.
  for (std::size_t i = 0; i < s->entries.size(); ++i) {
    wl_output_add_listener(s->entries[i].proxy, &kOutputListener, &s->outputs[i]);
  }
  if (auto r = s->roundtrip(); !r) return fail(r.error());
  return Connection(std::move(s));
}

const std::vector<Output>& Connection::outputs() const { return state_->outputs; }

Result<Frame> Connection::capture(std::size_t index) {
  State& s = *state_;
  if (index >= s.entries.size()) return fail("the output is gone");
  FrameOffer offer;
  offer.offers_done = s.manager_version >= 3;
  // The 0 leaves the mouse pointer out of the picture.
  zwlr_screencopy_frame_v1* frame = zwlr_screencopy_manager_v1_capture_output(s.manager, 0, s.entries[index].proxy);
  zwlr_screencopy_frame_v1_add_listener(frame, &kFrameListener, &offer);
  // Declared after `offer`, so it is destroyed before it on every return, and no event can reach
  // an offer that is gone.
  struct FrameGuard {
    zwlr_screencopy_frame_v1* f;
    ~FrameGuard() { zwlr_screencopy_frame_v1_destroy(f); }
  } guard{frame};

  // Before version 3 the one buffer event is the whole offer.
  auto offered = s.dispatch_until([&] { return offer.failed || (offer.offers_done ? offer.buffers_done : offer.shm); });
  if (!offered) return fail(offered.error());
  if (offer.failed) return fail("the Wayland compositor could not copy the output");
  // From version 3 on buffer_done can end an offer that held no shared-memory layout.
  if (!offer.shm) return fail("the Wayland compositor offers no shared-memory screenshot");
  const auto channels = channel_bytes(offer.format);
  if (!channels) return fail(fmt::format("the screenshot's pixel format {:#x} is not supported", offer.format));
  // The order matters: width is bounded before it is multiplied by 4, so the product cannot wrap.
  // The stride check keeps each row's reads within the mapped memory.
  if (offer.width == 0 || offer.height == 0 || offer.width > kMaxSide || offer.height > kMaxSide ||
      offer.stride < offer.width * 4 || offer.stride > kMaxSide * 4) {
    return fail(fmt::format("the screenshot's size {}x{} (stride {}) is not supported", offer.width, offer.height,
                            offer.stride));
  }
  if (auto r = s.ensure_buffer(offer); !r) return fail(r.error());
  zwlr_screencopy_frame_v1_copy(frame, s.buffer);
  auto copied = s.dispatch_until([&] { return offer.ready || offer.failed; });
  if (!copied) return fail(copied.error());
  if (offer.failed) return fail("the Wayland compositor could not copy the output");

  // The pixels are copied out because the next capture reuses or drops the shared buffer.
  Frame out{offer.width, offer.height, Bytes(static_cast<std::size_t>(offer.width) * offer.height * 4)};
  const auto* in = static_cast<const std::uint8_t*>(s.memory);
  for (std::uint32_t y = 0; y < offer.height; ++y) {
    // With y_invert the rows come bottom first: at height 1080, row 0 of the result is read from
    // row 1079.
    const std::uint32_t src_row = offer.y_invert ? offer.height - 1 - y : y;
    // Rows are stepped by the stride, which may be longer than width * 4; the result has no such
    // padding.
    const std::uint8_t* src = in + static_cast<std::size_t>(src_row) * offer.stride;
    std::uint8_t* dst = out.rgba.data() + static_cast<std::size_t>(y) * offer.width * 4;
    for (std::uint32_t x = 0; x < offer.width; ++x, src += 4, dst += 4) {
      dst[0] = src[(*channels)[0]];
      dst[1] = src[(*channels)[1]];
      dst[2] = src[(*channels)[2]];
      // Made opaque whatever the source holds, since the fourth byte of the X formats has no
      // defined value.
      dst[3] = 255;
    }
  }
  return out;
}

}  // namespace ravik::gui::wayland_capture
