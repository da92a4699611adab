// The capture threads of calls: the camera's format choice and pixel conversions, its failure on
// a machine without a camera, and the screen thread on the test's own X display.
#include "gui/state/capture.h"

#include <turbojpeg.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "core/voice/bounded_queue.h"
#include "core/voice/video_quality.h"
#include "core/voice/video_source.h"
#include "support/x11_session.h"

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
  return handle.error();
}

// DISPLAY set for the test's scope, the old value back afterwards.
class DisplayScope {
 public:
  explicit DisplayScope(const std::string& display) {
    if (const char* old = std::getenv("DISPLAY")) old_ = old;
    setenv("DISPLAY", display.c_str(), 1);
  }
  ~DisplayScope() {
    if (old_) {
      setenv("DISPLAY", old_->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }

 private:
  std::optional<std::string> old_;
};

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
  rgba = camera_frame_to_rgba(PixelFormat::Nv12, 2, 2, nv12);
  ASSERT_TRUE(rgba);
  ASSERT_EQ(rgba->size(), 16U);
  EXPECT_GE((*rgba)[0], 250);
  EXPECT_LE((*rgba)[1], 5);
  EXPECT_LE((*rgba)[2], 5);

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
  const Case cases[] = {
      {PixelFormat::Yuyv, 2, 1, 6},   // not a multiple of 4
      {PixelFormat::Yuyv, 4, 4, 8},   // too short for the size
      {PixelFormat::Nv12, 3, 2, 9},   // odd width
      {PixelFormat::Nv12, 2, 2, 5},   // wrong length
      {PixelFormat::Rgb, 2, 2, 6},    // too short
      {PixelFormat::Mjpeg, 2, 2, 16},  // not a JPEG
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(camera_frame_to_rgba(c.format, c.w, c.h, Bytes(c.bytes, 0x40))) << static_cast<int>(c.format);
  }
}

TEST(CameraFrameConversion, MjpegFramesAreDecoded) {
  // A 16 x 8 mid-grey picture, compressed here.
  const int w = 16, h = 8;
  Bytes grey(static_cast<std::size_t>(w * h * 4), 128);
  tjhandle tj = tjInitCompress();
  ASSERT_NE(tj, nullptr);
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(tjCompress2(tj, grey.data(), w, 0, h, TJPF_RGBA, &jpeg, &size, TJSAMP_422, 95, 0), 0);
  Bytes data(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(tj);
  auto rgba = camera_frame_to_rgba(PixelFormat::Mjpeg, w, h, data);
  ASSERT_TRUE(rgba);
  ASSERT_EQ(rgba->size(), grey.size());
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
  const Case cases[] = {
      {"/nonexistent/video0", "/nonexistent/video0"},
      {"/dev/null", "not a video device"},
  };
  for (const auto& c : cases) {
    auto source = voice::CameraShared::camera();
    std::atomic<int> repaints{0};
    ::testing::internal::CaptureStderr();
    CaptureHandle handle = start_camera(source, [&] { ++repaints; }, CameraOptions{c.device});
    auto error = wait_for_error(handle, std::chrono::seconds(20));
    // The console line is written before the slot is filled.
    const std::string console = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(error) << c.device;
    EXPECT_NE(error->find(c.part), std::string::npos) << *error;
    EXPECT_NE(console.find("[camera] " + *error), std::string::npos) << console;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (repaints == 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    EXPECT_GE(repaints.load(), 1);
  }
}

TEST(ScreenCapturePace, PeriodFollowsTheQualityAndTheRestFillsIt) {
  EXPECT_EQ(screen_capture_period(0), 200ms);
  EXPECT_EQ(screen_capture_period(1), 100ms);
  EXPECT_EQ(screen_capture_period(2), 66ms);
  EXPECT_EQ(screen_capture_period(7), 100ms);
  EXPECT_EQ(screen_capture_rest(30ms, 100ms), std::chrono::steady_clock::duration(70ms));
  EXPECT_EQ(screen_capture_rest(150ms, 100ms), std::chrono::steady_clock::duration::zero());
  EXPECT_EQ(screen_capture_rest(100ms, 100ms), std::chrono::steady_clock::duration::zero());
  EXPECT_EQ(screen_capture_rest(0ms, 66ms), std::chrono::steady_clock::duration(66ms));
}

TEST(ScreenCaptureThread, WithoutADisplayTheShareEndsWithTheError) {
  DisplayScope scope(":98765");
  auto source = voice::CameraShared::screen();
  std::atomic<bool> stop{false};
  auto error = run_screen_capture(source, 0, stop);
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->empty());
  EXPECT_TRUE(list_monitors().empty());
}

class ScreenOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!session_.missing().empty()) GTEST_SKIP() << session_.missing();
    scope_.emplace(session_.display());
  }
  testing::X11Session session_;
  std::optional<DisplayScope> scope_;
};

TEST_F(ScreenOnXvfb, ListsTheMonitorsByNameWithTheirSizes) {
  // Xvfb's one RandR output is called "screen".
  EXPECT_EQ(list_monitors(), (std::vector<std::string>{"screen (1280\u00d7800)"}));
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
  ASSERT_TRUE(frame.has_value());
  const auto preset = voice::video_preset(voice::video_quality(), true);
  EXPECT_LE(frame->width, preset.width_limit);
  EXPECT_GT(frame->width, 0U);
  // 1280 x 800 keeps its shape through the whole-step reduction.
  EXPECT_EQ(frame->width * 800, frame->height * 1280);
  std::lock_guard lock(rests_mutex);
  for (auto d : rests) EXPECT_LE(d, screen_capture_period(static_cast<std::uint8_t>(voice::video_quality())));
}

}  // namespace capture_test
}  // namespace ravik::gui
