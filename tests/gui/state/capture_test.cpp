// The capture threads of calls: the camera's format choice and pixel conversions, its failure on
// a machine without a camera, and the screen thread on the test's own X display and on a
// headless Wayland compositor of its own.
#include "gui/state/capture.h"

#include <poll.h>
#include <sys/mman.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/voice/bounded_queue.h"
#include "core/voice/video_quality.h"
#include "core/voice/video_source.h"
#include "support/temp_dir.h"
#include "support/x11_session.h"
#include "xdg-shell-client-protocol.h"

namespace ravik::gui {
namespace capture_test {

using namespace std::chrono_literals;

// Waits for the handle's error slot to fill, up to `deadline`.
std::optional<std::string> wait_for_error(const CaptureHandle& handle, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (auto e = handle.error()) return e;
    std::this_thread::yield();
  }
  // One last look after the loop, so an error that lands just as the deadline passes is still
  // returned, and a deadline of zero still makes one check.
  return handle.error();
}

// An environment variable set for the test's scope (removed when `value` is none), the old
// value back afterwards.
class EnvScope {
 public:
  // The old value is copied into a string before anything is changed, because the pointer from
  // getenv may stop being valid once setenv or unsetenv runs.
  EnvScope(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that was unset before is removed again, not left set to something. Scopes on the
  // same name must end in the reverse order of their making, or an older value is put back too
  // early.
  ~EnvScope() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  // Held as a pointer and read again in the destructor, so the name must outlive the scope. The
  // callers pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// DISPLAY set for the test's scope, and no Wayland compositor named.
class DisplayScope {
 public:
  // The empty braces make a none optional, so WAYLAND_DISPLAY is removed for the scope. With it
  // set, a test meant for X could reach the Wayland compositor of the developer's session.
  explicit DisplayScope(const std::string& display) : display_("DISPLAY", display), wayland_("WAYLAND_DISPLAY", {}) {}

 private:
  EnvScope display_, wayland_;
};

// Width distance decides first: 1280 is 640 away from 640 while 640 is 0 away, and 800 (160 away)
// beats 320 (320 away). On equal widths the rate decides, 30 over 15. A lone offer is taken
// however far off it is, and an empty list gives none.
TEST(CameraFormatChoice, NearestWidthToSixHundredFortyThenHighestRate) {
  using F = CameraFormat;
  struct Case {
    std::vector<F> offered;
    std::optional<F> want;
  };
  const Case cases[] = {
      {{{1280, 720, 30, PixelFormat::Mjpeg}, {640, 480, 30, PixelFormat::Yuyv}}, F{640, 480, 30, PixelFormat::Yuyv}},
      {{{640, 480, 15, PixelFormat::Yuyv}, {640, 480, 30, PixelFormat::Mjpeg}}, F{640, 480, 30, PixelFormat::Mjpeg}},
      {{{320, 240, 30, PixelFormat::Yuyv}, {800, 600, 60, PixelFormat::Yuyv}}, F{800, 600, 60, PixelFormat::Yuyv}},
      {{{1920, 1080, 60, PixelFormat::Nv12}}, F{1920, 1080, 60, PixelFormat::Nv12}},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_camera_format(c.offered), c.want);
}

TEST(CameraFrameConversion, EachFormatBecomesOpaqueRgba) {
  // Y 235 with neutral chroma is white, Y 16 black, in studio range.
  const Bytes yuyv = {235, 128, 16, 128};
  auto rgba = camera_frame_to_rgba(PixelFormat::Yuyv, 2, 1, yuyv);
  ASSERT_TRUE(rgba);
  EXPECT_EQ(*rgba, (Bytes{255, 255, 255, 255, 0, 0, 0, 255}));

  // 2 x 2 NV12 of pure red in BT.601 studio range: Y 81, U 90, V 240.
  const Bytes nv12 = {81, 81, 81, 81, 90, 240};
  // The six bytes are four Y samples followed by one U and V pair that all four pixels share, so
  // the result is 2 x 2 x 4 = 16 bytes.
  rgba = camera_frame_to_rgba(PixelFormat::Nv12, 2, 2, nv12);
  ASSERT_TRUE(rgba);
  ASSERT_EQ(rgba->size(), 16U);
  // Bounds instead of exact values, since studio-range red does not have to round to exactly 255,
  // 0, 0.
  EXPECT_GE((*rgba)[0], 250);
  EXPECT_LE((*rgba)[1], 5);
  EXPECT_LE((*rgba)[2], 5);

  // Three different bytes make a swapped channel visible: 1, 2, 3 keeps its order as RGB and turns
  // into 3, 2, 1 as BGR. Grey repeats its one byte over the three colour channels. Alpha is 255 in
  // all of them.
  EXPECT_EQ(*camera_frame_to_rgba(PixelFormat::Rgb, 1, 1, Bytes{1, 2, 3}), (Bytes{1, 2, 3, 255}));
  EXPECT_EQ(*camera_frame_to_rgba(PixelFormat::Bgr, 1, 1, Bytes{1, 2, 3}), (Bytes{3, 2, 1, 255}));
  EXPECT_EQ(*camera_frame_to_rgba(PixelFormat::Grey, 2, 1, Bytes{7, 9}), (Bytes{7, 7, 7, 255, 9, 9, 9, 255}));
}

TEST(CameraFrameConversion, MalformedFramesEndWithAnError) {
  struct Case {
    PixelFormat format;
    std::uint32_t w, h;
    std::size_t bytes;
  };
  // The rows are picked so that one rule at a time refuses them. YUYV at 4 x 4 needs 32 bytes, and
  // 8 is a multiple of 4, so the size check has to catch it. NV12 at 3 x 2 has the 9 bytes that 3
  // x 2 x 3 / 2 gives, so the odd width has to be the reason.
  const Case cases[] = {
      {PixelFormat::Yuyv, 2, 1, 6},   // not a multiple of 4
      {PixelFormat::Yuyv, 4, 4, 8},   // too short for the size
      {PixelFormat::Nv12, 3, 2, 9},   // odd width
      {PixelFormat::Nv12, 2, 2, 5},   // wrong length
      {PixelFormat::Rgb, 2, 2, 6},    // too short
      {PixelFormat::Mjpeg, 2, 2, 16},  // not a JPEG
  };
  for (const auto& c : cases) {
    // The filler byte 0x40 matters for the MJPEG row: a JPEG starts with 0xFF 0xD8, so sixteen of
    // these bytes cannot pass for one.
    EXPECT_FALSE(camera_frame_to_rgba(c.format, c.w, c.h, Bytes(c.bytes, 0x40))) << static_cast<int>(c.format);
  }
}

TEST(CameraFrameConversion, MjpegFramesAreDecoded) {
  // A 16 x 8 mid-grey picture, compressed here.
  const int w = 16, h = 8;
  // The alpha bytes are 128 here too. JPEG carries no alpha, so the 255 checked below can only
  // come from the conversion.
  Bytes grey(static_cast<std::size_t>(w * h * 4), 128);
  tjhandle tj = tjInitCompress();
  ASSERT_NE(tj, nullptr);
  // A null buffer with size 0 lets TurboJPEG allocate the output itself. It must therefore be
  // released with tjFree, after the bytes have been copied into `data`.
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(tjCompress2(tj, grey.data(), w, 0, h, TJPF_RGBA, &jpeg, &size, TJSAMP_422, 95, 0), 0);
  Bytes data(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(tj);
  auto rgba = camera_frame_to_rgba(PixelFormat::Mjpeg, w, h, data);
  ASSERT_TRUE(rgba);
  ASSERT_EQ(rgba->size(), grey.size());
  // JPEG is lossy, so the grey may move by a few steps. Alpha is not part of the picture and has
  // to be exact.
  EXPECT_NEAR((*rgba)[0], 128, 3);
  EXPECT_EQ((*rgba)[3], 255);
  // A frame of another size than the one set is refused.
  EXPECT_FALSE(camera_frame_to_rgba(PixelFormat::Mjpeg, 32, 8, data));
}

TEST(CameraThread, WithoutACameraTheErrorReachesTheSlotAndTheConsole) {
  struct Case {
    std::string device;
    std::string_view part;
  };
  // The first path cannot be opened at all; the second opens but is no video device. The two cases
  // thus fail at different steps, and the error has to say which.
  const Case cases[] = {
      {"/nonexistent/video0", "/nonexistent/video0"},
      {"/dev/null", "not a video device"},
  };
  for (const auto& c : cases) {
    auto source = voice::CameraShared::camera();
    std::atomic<int> repaints{0};
    ::testing::internal::CaptureStderr();
    // The callback counts through a reference, so `repaints` is declared before the handle and is
    // destroyed after it. It is atomic because the callback may run on another thread than the one
    // that polls it here.
    CaptureHandle handle = start_camera(source, [&] { ++repaints; }, CameraOptions{c.device});
    auto error = wait_for_error(handle, std::chrono::seconds(20));
    // The console line is written before the slot is filled.
    const std::string console = ::testing::internal::GetCapturedStderr();
    // Comes after GetCapturedStderr, because a failed ASSERT returns at once and would otherwise
    // leave stderr redirected for the tests that follow.
    ASSERT_TRUE(error) << c.device;
    EXPECT_NE(error->find(c.part), std::string::npos) << *error;
    EXPECT_NE(console.find("[camera] " + *error), std::string::npos) << console;
    // The repaint request gets a wait of its own, since a filled slot does not show that the
    // callback has already run.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (repaints == 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    EXPECT_GE(repaints.load(), 1);
  }
}

TEST(ScreenCapturePace, PeriodFollowsTheQualityAndTheRestFillsIt) {
  EXPECT_EQ(screen_capture_period(0), 200ms);
  EXPECT_EQ(screen_capture_period(1), 100ms);
  EXPECT_EQ(screen_capture_period(2), 66ms);
  // A quality number outside 0 to 2 gets the same 100 ms as quality 1.
  EXPECT_EQ(screen_capture_period(7), 100ms);
  // The rest is the period minus the time already spent: 100 - 30 = 70 ms. An overrun of 150 ms
  // gives zero, not -50 ms, so a late screenshot is followed at once by the next one.
  EXPECT_EQ(screen_capture_rest(30ms, 100ms), std::chrono::steady_clock::duration(70ms));
  EXPECT_EQ(screen_capture_rest(150ms, 100ms), std::chrono::steady_clock::duration::zero());
  EXPECT_EQ(screen_capture_rest(100ms, 100ms), std::chrono::steady_clock::duration::zero());
  EXPECT_EQ(screen_capture_rest(0ms, 66ms), std::chrono::steady_clock::duration(66ms));
}

TEST(ScreenCaptureThread, WithoutADisplayTheShareEndsWithTheError) {
  DisplayScope scope(":98765");
  auto source = voice::CameraShared::screen();
  std::atomic<bool> stop{false};
  // Runs on the test's own thread with `stop` left false, so the call can return only because the
  // capture gave up by itself. Were the failure retried for ever, the test would hang here.
  auto error = run_screen_capture(source, 0, stop);
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->empty());
  EXPECT_TRUE(list_monitors().empty());
}

class ScreenOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so `scope_` stays empty and DISPLAY keeps its value when no X
    // session could be started.
    if (!session_.missing().empty()) GTEST_SKIP() << session_.missing();
    scope_.emplace(session_.display());
  }
  // Declared before `scope_`, so on destruction the old DISPLAY is back before the session itself
  // ends.
  testing::X11Session session_;
  std::optional<DisplayScope> scope_;
};

TEST_F(ScreenOnXvfb, ListsTheMonitorsByNameWithTheirSizes) {
  // Xvfb's one RandR output is called "screen".
  EXPECT_EQ(list_monitors(), (std::vector<std::string>{"screen (1280\u00d7800)"}));
}

// The first frame that a share of `monitor` hands to the call and that `wanted` accepts, or the
// last one it handed (or none) when the deadline passes first.
template <class Wanted>
std::optional<voice::I420Frame> frame_where(std::uint64_t monitor, Wanted wanted,
                                            std::chrono::seconds deadline = std::chrono::seconds(30)) {
  // The share's whole path is set up here: the sink is connected and video enabled before the
  // thread starts, then frames travel from the capture thread through a queue of one to the loop
  // below.
  auto source = voice::CameraShared::screen();
  auto [sink, frames] = voice::make_bounded_queue<voice::I420Frame>(1);
  voice::connect_video_sink(source, std::move(sink));
  voice::set_video_enabled(source, true);
  std::atomic<bool> stop{false};
  // Starts as a text, so the check for none at the end proves that the capture returned and did so
  // without an error.
  std::optional<std::string> result{"not ended"};
  ScreenOptions options;
  options.sleep = [](std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); };
  // The thread works on this function's locals by reference, so it must be joined before any
  // return.
  std::thread t([&] { result = run_screen_capture(source, monitor, stop, options); });
  std::optional<voice::I420Frame> last;
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (auto frame = frames.recv_until(until)) {
    last = std::move(*frame);
    if (wanted(*last)) break;
  }
  // Set before the join, because the capture runs until it is told to stop. `result` is written by
  // the other thread and may be read only after the join.
  stop = true;
  t.join();
  EXPECT_EQ(result, std::nullopt);
  // When the deadline passed, this is a frame that `wanted` refused. The caller's own checks then
  // report the size and colours that were really there, and none means that no frame came at all.
  return last;
}

std::optional<voice::I420Frame> first_frame(std::uint64_t monitor) {
  // Accepts whatever comes first, so the caller must have the picture on the display before
  // calling; Painter::sync sees to that.
  return frame_where(monitor, [](const voice::I420Frame&) { return true; });
}

struct Yuv {
  // Signed ints, not bytes, so that the differences taken in comparisons can go below zero.
  int y, u, v;
};
// The colour at a point given as fractions of the frame's width and height.
Yuv colour_at(const voice::I420Frame& f, double fx, double fy) {
  // The fractions must stay below 1, as 1.0 would point one past the row or the last line.
  const auto x = static_cast<std::size_t>(fx * static_cast<double>(f.width));
  const auto y = static_cast<std::size_t>(fy * static_cast<double>(f.height));
  // One chroma sample covers 2 x 2 pixels, and a chroma row holds width / 2 samples without
  // padding. In a 640 x 800 frame the middle is x 320, y 400: luma index 400 x 640 + 320 = 256320,
  // chroma index 200 x 320 + 160 = 64160.
  const std::size_t c = (y / 2) * (f.width / 2) + x / 2;
  return {f.y[y * f.width + x], f.u[c], f.v[c]};
}
// Pure red, green and blue in BT.601 limited range.
constexpr Yuv kRed{81, 90, 240}, kGreen{145, 54, 34}, kBlue{41, 240, 110};
void expect_colour(const Yuv& got, const Yuv& want, const char* where) {
  // Three steps of slack leave room for rounding in the colour conversion, while the colours used
  // here lie far more than that apart.
  EXPECT_NEAR(got.y, want.y, 3) << where;
  EXPECT_NEAR(got.u, want.u, 3) << where;
  EXPECT_NEAR(got.v, want.v, 3) << where;
}

// Filled rectangles on the display, drawn by an X client of the test's own: override-redirect
// windows, which the window manager leaves where they are put.
class Painter {
 public:
  // xcb_connect returns an object even when it fails, so `ok` must be asked before anything is
  // drawn.
  explicit Painter(const std::string& display) : conn_(xcb_connect(display.c_str(), nullptr)) {}
  // The server destroys a client's windows when its connection closes, so the painter has to live
  // as long as the colours are to be seen.
  ~Painter() { xcb_disconnect(conn_); }
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  bool ok() const { return xcb_connection_has_error(conn_) == 0; }
  void fill(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h, std::uint32_t rgb) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    const xcb_window_t win = xcb_generate_id(conn_);
    // The values must stand in the order of their mask bits: background pixel first, then
    // override-redirect. The colour goes in as a raw pixel, which fits a TrueColor visual laid out
    // as 0xRRGGBB.
    const std::uint32_t values[] = {rgb, 1};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, win, screen->root, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    // Mapping makes the server paint the background by itself, so no expose events need handling.
    // The requests are only queued here; `sync` sends them and waits.
    xcb_map_window(conn_, win);
  }
  // Returns once the server has handled (and so painted) everything sent so far.
  void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

 private:
  xcb_connection_t* conn_;
};

TEST_F(ScreenOnXvfb, TwoMonitorsAreListedAndEachShareShowsOnlyItsOwnArea) {
  auto xrandr = testing::find_program("xrandr");
  if (!xrandr) GTEST_SKIP() << "not installed: xrandr (package x11-xserver-utils)";
  // The 1280 x 800 screen split into a left and a right half; the left takes over the one output.
  ASSERT_TRUE(testing::run_capture({xrandr->string(), "--setmonitor", "LEFT", "640/169x800/212+0+0", "screen"},
                                   session_.env()));
  // The geometry reads pixels/millimetres for width and height, then the offset: this one starts
  // at x 640, where the left one ends. "none" gives it no output, as the one there is already
  // belongs to LEFT.
  ASSERT_TRUE(testing::run_capture({xrandr->string(), "--setmonitor", "RIGHT", "640/169x800/212+640+0", "none"},
                                   session_.env()));
  // The order matters as well as the names, since a share picks its monitor by position in this
  // list: 0 is LEFT and 1 is RIGHT below.
  EXPECT_EQ(list_monitors(), (std::vector<std::string>{"LEFT (640\u00d7800)", "RIGHT (640\u00d7800)"}));

  // Red on the left monitor; green then blue on the right one's two halves.
  Painter painter(session_.display());
  ASSERT_TRUE(painter.ok());
  painter.fill(0, 0, 640, 800, 0xff0000);
  painter.fill(640, 0, 320, 800, 0x00ff00);
  painter.fill(960, 0, 320, 800, 0x0000ff);
  // Without this wait the first screenshot could be taken before the rectangles are painted, and
  // `first_frame` would accept it.
  painter.sync();

  auto left = first_frame(0);
  ASSERT_TRUE(left);
  // Cross-multiplied so that the shape is compared without division: a frame of 320 x 400 gives
  // 320 x 800 = 400 x 640 = 256000. The frame may be scaled down, so its exact size is not
  // checked.
  EXPECT_EQ(left->width * 800, left->height * 640);
  expect_colour(colour_at(*left, 0.1, 0.5), kRed, "left monitor, left");
  expect_colour(colour_at(*left, 0.9, 0.5), kRed, "left monitor, right");

  auto right = first_frame(1);
  ASSERT_TRUE(right);
  EXPECT_EQ(right->width * 800, right->height * 640);
  expect_colour(colour_at(*right, 0.1, 0.1), kGreen, "right monitor, left");
  // 0.4 and 0.6 lie on either side of the colour edge at 0.5, so an area shifted by more than a
  // tenth of the width shows up. The edge itself is avoided, as chroma samples there may mix both
  // colours.
  expect_colour(colour_at(*right, 0.4, 0.9), kGreen, "right monitor, left");
  expect_colour(colour_at(*right, 0.6, 0.1), kBlue, "right monitor, right");
  expect_colour(colour_at(*right, 0.9, 0.9), kBlue, "right monitor, right");
}

TEST_F(ScreenOnXvfb, ScreenshotsReachTheSourceAtTheQualityRateUntilStopped) {
  auto source = voice::CameraShared::screen();
  auto [sink, frames] = voice::make_bounded_queue<voice::I420Frame>(1);
  voice::connect_video_sink(source, std::move(sink));
  voice::set_video_enabled(source, true);
  std::atomic<bool> stop{false};
  std::vector<std::chrono::steady_clock::duration> rests;
  std::mutex rests_mutex;
  ScreenOptions options;
  options.sleep = [&](std::chrono::steady_clock::duration d) {
    // The hook runs on the capture thread while the vector belongs to the test, hence the lock.
    // The sleep is done for real after noting it, so the loop keeps its usual pace.
    std::lock_guard lock(rests_mutex);
    rests.push_back(d);
    std::this_thread::sleep_for(d);  // the pace under test
  };
  std::optional<std::string> result{"not ended"};
  // Position 5 does not exist: the first screen is taken instead.
  std::thread t([&] { result = run_screen_capture(source, 5, stop, options); });
  auto frame = frames.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  stop = true;
  t.join();
  EXPECT_EQ(result, std::nullopt);
  // Asserted only after the join: a failed ASSERT returns, and destroying a thread that is still
  // joinable ends the whole program.
  ASSERT_TRUE(frame.has_value());
  const auto preset = voice::video_preset(voice::video_quality(), true);
  EXPECT_LE(frame->width, preset.width_limit);
  EXPECT_GT(frame->width, 0U);
  // 1280 x 800 keeps its shape through the whole-step reduction.
  EXPECT_EQ(frame->width * 800, frame->height * 1280);
  std::lock_guard lock(rests_mutex);
  // Only an upper bound can hold, because the time that a screenshot took is taken off the period
  // and a slow one leaves no rest at all.
  for (auto d : rests) EXPECT_LE(d, screen_capture_period(static_cast<std::uint8_t>(voice::video_quality())));
}


// --- Wayland ---------------------------------------------------------------------------------

// The name of the socket that a compositor opens in `runtime`, once it listens; empty when none
// shows within the deadline.
std::string wait_for_socket(const std::filesystem::path& runtime) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    // With the error code, a folder that cannot be read gives an empty listing and another try
    // instead of an exception.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(runtime, ec)) {
      // Its lock file sits beside it, and shows first.
      const std::string name = e.path().filename().string();
      if (name.starts_with("wayland-") && !name.ends_with(".lock")) return name;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // no event tells of a new file here
  }
  return {};
}

// A headless sway with two outputs, started and ended by the test, each output given a mode of
// its own. sway refuses to run as root, so under root it runs as the unprivileged "nobody".
class Sway {
 public:
  // Each step that cannot be done leaves its reason in `missing_` and returns; the fixture turns
  // that text into a skip. The socket is waited for last, so an object with an empty `missing_`
  // has a compositor that clients can connect to.
  Sway() {
    auto sway = testing::find_program("sway");
    if (!sway) {
      missing_ = "not installed: sway (package sway)";
      return;
    }
    namespace fs = std::filesystem;
    runtime_ = dir_.path() / "runtime";
    fs::create_directory(runtime_);
    // The XDG rules want the runtime folder open to its owner alone. That is also why it must
    // change owner below when sway runs as another user.
    fs::permissions(runtime_, fs::perms::owner_all);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // well before sway reads it. The assign rules tie an app id to a workspace and so to an
    // output, which is how a window of WaylandPainter lands on a known monitor.
    std::ofstream(dir_.path() / "sway.conf") << "xwayland disable\n"
                                                "default_border none\n"
                                                "output HEADLESS-1 mode 640x480 position 0 0\n"
                                                "output HEADLESS-2 mode 400x300 position 640 0\n"
                                                "workspace 1 output HEADLESS-1\n"
                                                "workspace 2 output HEADLESS-2\n"
                                                "assign [app_id=\"left\"] workspace 1\n"
                                                "assign [app_id=\"right\"] workspace 2\n";
    std::vector<std::string> argv = {sway->string(), "-c", (dir_.path() / "sway.conf").string()};
    if (::geteuid() == 0) {
      auto setpriv = testing::find_program("setpriv");
      if (!setpriv) {
        missing_ = "not installed: setpriv (package util-linux)";
        return;
      }
      constexpr unsigned kNobody = 65534;
      if (::chown(runtime_.c_str(), kNobody, kNobody) != 0 || ::chown(dir_.path().c_str(), kNobody, kNobody) != 0) {
        missing_ = "cannot hand the compositor's folder to nobody";
        return;
      }
      // Put in front of the sway command: setpriv drops to the unprivileged user and then replaces
      // itself with sway, so the process started below is still the one to stop. Clearing the
      // groups removes those inherited from root.
      argv.insert(argv.begin(), {setpriv->string(), "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    // The headless backend and the software renderer need neither a screen nor a GPU. The output
    // count must match the two HEADLESS names in the configuration.
    process_ = testing::spawn(argv,
                              {"XDG_RUNTIME_DIR=" + runtime_.string(), "HOME=" + dir_.path().string(),
                               "WLR_BACKENDS=headless", "WLR_RENDERER=pixman", "WLR_HEADLESS_OUTPUTS=2",
                               "WLR_LIBINPUT_NO_DEVICES=1", "WAYLAND_DISPLAY=", "DISPLAY="},
                              dir_.path() / "sway.log");
    socket_ = wait_for_socket(runtime_);
    if (socket_.empty()) missing_ = "sway did not start: " + log();
  }
  ~Sway() {
    // The constructor can return before a process was started, and then there is nothing to stop.
    if (process_.pid > 0) process_.stop();
  }
  Sway(const Sway&) = delete;
  Sway& operator=(const Sway&) = delete;

  const std::string& missing() const { return missing_; }
  std::string runtime() const { return runtime_.string(); }
  const std::string& socket() const { return socket_; }
  std::string log() const {
    // Read anew at each call, so a failing check prints what sway has written up to that moment.
    std::ifstream in(dir_.path() / "sway.log");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  // The first member, so the folder is removed last, after the destructor's body has stopped the
  // process that uses it.
  ravik::testing::TempDir dir_;
  std::filesystem::path runtime_;
  testing::ChildProcess process_;
  std::string socket_, missing_;
};

// A Wayland client of the test's own: one full-screen window per output, its left half in one
// colour and its right half in another, drawn into shared memory; events are handled on a thread
// of its own until it is dropped.
class WaylandPainter {
 public:
  struct Window {
    std::string app_id;  // the compositor puts it on its output by this
    std::uint32_t left_rgb = 0, right_rgb = 0;
  };

  // A null name makes libwayland take the socket from WAYLAND_DISPLAY and XDG_RUNTIME_DIR, so both
  // must be set before this is built. Any early return leaves the thread unstarted, which `ok`
  // reports.
  explicit WaylandPainter(std::vector<Window> windows) : display_(wl_display_connect(nullptr)) {
    if (display_ == nullptr) return;
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kRegistry, this);
    // Blocks until the server has answered, by which time its globals were announced and kRegistry
    // has filled the three pointers checked next.
    wl_display_roundtrip(display_);
    if (compositor_ == nullptr || shm_ == nullptr || wm_ == nullptr) return;
    xdg_wm_base_add_listener(wm_, &kWm, nullptr);
    for (auto& w : windows) {
      // Allocated one by one because the listeners keep the raw address; surfaces held directly in
      // the vector would move when it grows.
      auto s = std::make_unique<Surface>();
      s->owner = this;
      s->window = std::move(w);
      s->surface = wl_compositor_create_surface(compositor_);
      s->xdg = xdg_wm_base_get_xdg_surface(wm_, s->surface);
      xdg_surface_add_listener(s->xdg, &kXdgSurface, s.get());
      s->toplevel = xdg_surface_get_toplevel(s->xdg);
      xdg_toplevel_add_listener(s->toplevel, &kToplevel, s.get());
      // Set before the first commit, so the compositor knows the id when it places the window.
      xdg_toplevel_set_app_id(s->toplevel, s->window.app_id.c_str());
      xdg_toplevel_set_fullscreen(s->toplevel, nullptr);
      // A commit without a buffer, as xdg-shell requires: it asks for the first configure, and
      // only the answer to that may attach a picture.
      wl_surface_commit(s->surface);
      surfaces_.push_back(std::move(s));
    }
    wl_display_flush(display_);
    // Started once all surfaces exist. From here on events, and so `draw`, are handled on this
    // thread alone, and the other side leaves the surfaces be until it has joined.
    thread_ = std::thread([this] {
      while (!stop_) {
        while (wl_display_prepare_read(display_) != 0) wl_display_dispatch_pending(display_);
        // Sends the acknowledgements and commits that the handlers queued; without it they could
        // sit in the client while both sides wait.
        wl_display_flush(display_);
        // The 50 ms limit lets the loop notice `stop_` even when the compositor sends nothing.
        pollfd p{wl_display_get_fd(display_), POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
          if (wl_display_read_events(display_) < 0) break;
        } else {
          // A successful prepare must be followed by a read or a cancel. Leaving it open would
          // block later reads on this display.
          wl_display_cancel_read(display_);
        }
        if (wl_display_dispatch_pending(display_) < 0) break;
      }
    });
  }
  ~WaylandPainter() {
    // The thread has to be gone before anything is destroyed, since its handlers use these same
    // objects.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& s : surfaces_) {
      if (s->buffer != nullptr) wl_buffer_destroy(s->buffer);
      if (s->memory != nullptr) ::munmap(s->memory, s->size);
      // xdg-shell fixes this order: the toplevel role first, then its xdg_surface, then the
      // wl_surface beneath.
      xdg_toplevel_destroy(s->toplevel);
      xdg_surface_destroy(s->xdg);
      wl_surface_destroy(s->surface);
    }
    if (wm_ != nullptr) xdg_wm_base_destroy(wm_);
    if (shm_ != nullptr) wl_shm_destroy(shm_);
    if (compositor_ != nullptr) wl_compositor_destroy(compositor_);
    if (registry_ != nullptr) wl_registry_destroy(registry_);
    // Last, because all the objects above belong to this connection. The null checks cover a
    // constructor that returned early.
    if (display_ != nullptr) wl_display_disconnect(display_);
  }
  WaylandPainter(const WaylandPainter&) = delete;
  WaylandPainter& operator=(const WaylandPainter&) = delete;

  bool ok() const { return thread_.joinable(); }

 private:
  struct Surface {
    WaylandPainter* owner = nullptr;
    Window window;
    wl_surface* surface = nullptr;
    xdg_surface* xdg = nullptr;
    xdg_toplevel* toplevel = nullptr;
    std::int32_t width = 0, height = 0;  // as the last configure asked
    wl_buffer* buffer = nullptr;
    void* memory = nullptr;
    std::size_t size = 0;
  };

  // Draws the window at the size the compositor asked for; the first configure leaves the size
  // to the client, and the full-screen size comes once the window is mapped.
  static void draw(Surface& s) {
    if (s.width <= 0 || s.height <= 0) s.width = s.height = 64;
    if (s.buffer != nullptr) wl_buffer_destroy(s.buffer);
    if (s.memory != nullptr) ::munmap(s.memory, s.size);
    const std::int32_t stride = s.width * 4;
    // For 400 x 300 the stride is 400 x 4 = 1600 bytes and the size 480000. The size is stored
    // because unmapping needs the same number later.
    s.size = static_cast<std::size_t>(stride) * static_cast<std::size_t>(s.height);
    const int fd = ::memfd_create("painter", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(s.size)) != 0) return;
    s.memory = ::mmap(nullptr, s.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    auto* px = static_cast<std::uint32_t*>(s.memory);
    for (std::int32_t y = 0; y < s.height; ++y) {
      for (std::int32_t x = 0; x < s.width; ++x) {
        // The halves split at width / 2: at 400 wide, x 0 to 199 take the left colour and 200 to
        // 399 the right one.
        px[y * s.width + x] = 0xff000000U | (x < s.width / 2 ? s.window.left_rgb : s.window.right_rgb);
      }
    }
    wl_shm_pool* pool = wl_shm_create_pool(s.owner->shm_, fd, static_cast<std::int32_t>(s.size));
    s.buffer = wl_shm_pool_create_buffer(pool, 0, s.width, s.height, stride, WL_SHM_FORMAT_XRGB8888);
    // The buffer keeps the pool's memory alive on the server, so the pool can go at once, and the
    // local descriptor after it.
    wl_shm_pool_destroy(pool);
    ::close(fd);
    // Attach and damage are only pending state; the commit applies both together, so the
    // compositor does not show a half-set window.
    wl_surface_attach(s.surface, s.buffer, 0, 0);
    wl_surface_damage_buffer(s.surface, 0, 0, s.width, s.height);
    wl_surface_commit(s.surface);
  }

  static const wl_registry_listener kRegistry;
  static constexpr xdg_wm_base_listener kWm = {
      [](void*, xdg_wm_base* wm, std::uint32_t serial) { xdg_wm_base_pong(wm, serial); }};
  static constexpr xdg_surface_listener kXdgSurface = {[](void* data, xdg_surface* xdg, std::uint32_t serial) {
    // The acknowledgement must precede the commit made in `draw`, so that the new picture counts
    // as the answer to this configure.
    xdg_surface_ack_configure(xdg, serial);
    draw(*static_cast<Surface*>(data));
  }};
  static constexpr xdg_toplevel_listener kToplevel = {
      [](void* data, xdg_toplevel*, std::int32_t width, std::int32_t height, wl_array*) {
        // Only stores the size. The compositor ends the sequence with the xdg_surface configure,
        // whose handler then draws with these numbers.
        auto& s = *static_cast<Surface*>(data);
        s.width = width;
        s.height = height;
      },
      [](void*, xdg_toplevel*) {}, [](void*, xdg_toplevel*, std::int32_t, std::int32_t) {},
      [](void*, xdg_toplevel*, wl_array*) {}};

  wl_display* display_;
  wl_registry* registry_ = nullptr;
  wl_compositor* compositor_ = nullptr;
  wl_shm* shm_ = nullptr;
  xdg_wm_base* wm_ = nullptr;
  std::vector<std::unique_ptr<Surface>> surfaces_;
  // Written by the destroying thread and read by the event loop, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

const wl_registry_listener WaylandPainter::kRegistry = {
    [](void* data, wl_registry* r, std::uint32_t name, const char* iface, std::uint32_t) {
      auto* self = static_cast<WaylandPainter*>(data);
      const std::string_view i(iface);
      if (i == wl_compositor_interface.name) {
        // Version 4 is the first with wl_surface_damage_buffer, which `draw` calls.
        self->compositor_ = static_cast<wl_compositor*>(wl_registry_bind(r, name, &wl_compositor_interface, 4));
      } else if (i == wl_shm_interface.name) {
        self->shm_ = static_cast<wl_shm*>(wl_registry_bind(r, name, &wl_shm_interface, 1));
      } else if (i == xdg_wm_base_interface.name) {
        // At version 1 a toplevel is sent only the configure and close events, so the other two
        // callbacks in kToplevel just fill the table.
        self->wm_ = static_cast<xdg_wm_base*>(wl_registry_bind(r, name, &xdg_wm_base_interface, 1));
      }
    },
    [](void*, wl_registry*, std::uint32_t) {}};

class ScreenOnWayland : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sway_.missing().empty()) GTEST_SKIP() << sway_.missing();
    runtime_.emplace("XDG_RUNTIME_DIR", sway_.runtime());
    wayland_.emplace("WAYLAND_DISPLAY", sway_.socket());
  }
  // Declared before the two scopes, so the environment is restored before the compositor is
  // stopped.
  Sway sway_;
  std::optional<EnvScope> runtime_, wayland_;
};

TEST_F(ScreenOnWayland, OutputsAreListedAndEachShareShowsWhatIsDrawnOnIt) {
  // The compositor gives the outputs their modes right after it starts listening.
  const std::vector<std::string> want = {"HEADLESS-1 (640\u00d7480)", "HEADLESS-2 (400\u00d7300)"};
  std::vector<std::string> listed;
  // Compares the whole list each time, so a listing with one output or a size not yet applied
  // counts as not ready, and polling goes on until the deadline.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       listed != want && std::chrono::steady_clock::now() < until;) {
    listed = list_monitors();
    if (listed != want) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(listed, want) << sway_.log();

  // Lives to the end of the test, because its windows vanish with it. The left window has one
  // colour in both halves; the right one has two, which also shows a mirrored picture.
  WaylandPainter painter({{"left", 0xff0000, 0xff0000}, {"right", 0x00ff00, 0x0000ff}});
  ASSERT_TRUE(painter.ok());
  const auto near = [](const Yuv& a, const Yuv& b) {
    return std::abs(a.y - b.y) <= 3 && std::abs(a.u - b.u) <= 3 && std::abs(a.v - b.v) <= 3;
  };
  // The first screenshots may come before the windows are drawn.
  auto right = frame_where(1, [&](const voice::I420Frame& f) {
    // Both halves must match, so frames that show the bare background or a window not yet at full
    // size are passed over.
    return near(colour_at(f, 0.1, 0.5), kGreen) && near(colour_at(f, 0.9, 0.5), kBlue);
  });
  ASSERT_TRUE(right) << sway_.log();
  // The second output is 400 x 300, so a frame of 200 x 150 passes: 200 x 300 = 150 x 400 = 60000.
  EXPECT_EQ(right->width * 300, right->height * 400);
  expect_colour(colour_at(*right, 0.1, 0.1), kGreen, "second output, left");
  expect_colour(colour_at(*right, 0.4, 0.9), kGreen, "second output, left");
  expect_colour(colour_at(*right, 0.6, 0.1), kBlue, "second output, right");
  expect_colour(colour_at(*right, 0.9, 0.9), kBlue, "second output, right");

  auto left = frame_where(0, [&](const voice::I420Frame& f) { return near(colour_at(f, 0.5, 0.5), kRed); });
  ASSERT_TRUE(left) << sway_.log();
  EXPECT_EQ(left->width * 480, left->height * 640);
  expect_colour(colour_at(*left, 0.1, 0.1), kRed, "first output");
  expect_colour(colour_at(*left, 0.9, 0.9), kRed, "first output");
}

// GNOME and KDE offer no screen copy; weston, started here headless, neither.
TEST(ScreenCaptureWayland, ACompositorWithoutScreenCopyListsNothingAndTheShareSaysWhy) {
  auto weston = testing::find_program("weston");
  if (!weston) GTEST_SKIP() << "not installed: weston (package weston)";
  ravik::testing::TempDir dir;
  const auto runtime = dir.path() / "runtime";
  std::filesystem::create_directory(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  // The socket name is given here so that the wait below can ask for exactly this one, and idle
  // time 0 keeps weston from going idle during the test.
  auto process = testing::spawn({weston->string(), "--backend=headless-backend.so", "--no-config", "--idle-time=0",
                                 "--socket=wayland-plain"},
                                {"XDG_RUNTIME_DIR=" + runtime.string(), "WAYLAND_DISPLAY=", "DISPLAY="},
                                dir.path() / "weston.log");
  // Stops weston on every way out, the return of a failed ASSERT included. Declared after `dir`
  // and `process`, it runs while both still exist.
  struct Stop {
    testing::ChildProcess& p;
    ~Stop() { p.stop(); }
  } stop_weston{process};
  ASSERT_EQ(wait_for_socket(runtime), "wayland-plain");
  EnvScope runtime_env("XDG_RUNTIME_DIR", runtime.string());
  EnvScope wayland("WAYLAND_DISPLAY", std::string("wayland-plain"));

  EXPECT_TRUE(list_monitors().empty());
  auto source = voice::CameraShared::screen();
  std::atomic<bool> stop{false};
  // `stop` stays false, so the call has to end by itself, and the full text is compared because it
  // is what tells the user why there is no picture.
  EXPECT_EQ(run_screen_capture(source, 0, stop),
            std::optional<std::string>("the Wayland compositor offers no screen copy (zwlr_screencopy_manager_v1)"));
}

TEST(ScreenCaptureWayland, WithoutTheCompositorTheShareEndsWithTheError) {
  ravik::testing::TempDir dir;
  // A fresh, empty folder, so no socket of the given name can exist and the connection fails
  // whatever session the test runs in.
  EnvScope runtime("XDG_RUNTIME_DIR", dir.path().string());
  EnvScope wayland("WAYLAND_DISPLAY", std::string("wayland-none"));
  auto source = voice::CameraShared::screen();
  std::atomic<bool> stop{false};
  auto error = run_screen_capture(source, 0, stop);
  EXPECT_EQ(error, std::optional<std::string>("cannot connect to the Wayland compositor"));
  EXPECT_TRUE(list_monitors().empty());
}

}  // namespace capture_test
}  // namespace ravik::gui
