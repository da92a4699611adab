/*
 * Drives camera and screen sources from the pushing side and plays the encoder on the other,
 * checking what gets through. A pushed picture has to meet an enabled source with a sink, an
 * elapsed frame interval, a well-formed buffer and a free slot in the one-frame queue. Time comes
 * from a hand-moved clock, so a test must advance it between frames it wants accepted, and must
 * empty the queue before expecting another frame. Quality is process-wide: tests that need a
 * certain level set it for a scope, and the rest rely on Medium having been restored.
 */
#include "core/voice/video_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "core/voice/test_pattern.h"
#include "core/voice/video_quality.h"

namespace ravik::voice {
namespace video_source_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock the test moves by hand, so the rate gate is tested without waiting.
class ManualClock {
 public:
  // The returned function holds its own share of the counter, so it sees later advances and stays
  // valid even if a source outlives this object.
  CameraShared::Clock fn() const {
    return [now = now_] { return Clock::time_point(std::chrono::milliseconds(now->load())); };
  }
  void advance(std::chrono::milliseconds by) { *now_ += by.count(); }

 private:
  // Milliseconds. Sharing the counter, rather than holding it by value, is what lets the function
  // from fn() follow advance().
  std::shared_ptr<std::atomic<std::int64_t>> now_ = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
};

// Sets the shared quality byte for one scope and returns it to 1 (Medium) at the end. In a table
// loop it is built once per round, so no level leaks into the next case or test.
struct QualityScope {
  explicit QualityScope(std::uint8_t level) { set_video_quality(level); }
  ~QualityScope() { set_video_quality(1); }
};

// A source with an encoder queue of one slot attached; the test plays the encoder.
struct Connected {
  std::shared_ptr<CameraShared> source;
  BoundedReceiver<I420Frame> encoder;
};

// Builds a source on the manual clock and moves the queue's only sender into it, so the receiver
// sees the queue close once the source lets go of that sink. The source is still switched off;
// callers enable it themselves.
Connected connected(bool screen, const ManualClock& clock) {
  auto source = screen ? CameraShared::screen(clock.fn()) : CameraShared::camera(clock.fn());
  auto [sink, encoder] = make_bounded_queue<I420Frame>(1);
  connect_video_sink(source, std::move(sink));
  return {std::move(source), std::move(encoder)};
}

// Every byte gets the same value, alpha included. Widening w first keeps the size product out of
// 32-bit arithmetic.
Bytes solid_rgba(std::uint32_t w, std::uint32_t h, std::uint8_t grey) {
  return Bytes(std::size_t{w} * h * 4, grey);
}

TEST(CameraShared, NewSourcesStartSwitchedOffAndUnconnected) {
  const auto camera = CameraShared::camera();
  const auto screen = CameraShared::screen();
  EXPECT_FALSE(is_screen_source(camera));
  EXPECT_TRUE(is_screen_source(screen));
  for (const auto& s : {camera, screen}) {
    EXPECT_FALSE(video_enabled(s));
    EXPECT_FALSE(video_sink_connected(s));
    EXPECT_FALSE(video_frame_due(s));
  }
}

TEST(CameraShared, RateGateKeepsTheIntervalLessFiveMilliseconds) {
  struct Case {
    const char* name;
    std::uint8_t quality;
    bool screen;
    std::vector<int> gaps_ms;  // before each frame after the first
    std::vector<bool> want;    // first frame included
  };
  // The gate opens 5 ms before the nominal interval: camera low is 100 - 5 = 95 ms, so 95 passes
  // and 94 does not. Camera medium is 66 - 5 = 61, camera high 41 - 5 = 36 and screen low 200 - 5
  // = 195.
  const Case cases[] = {
      {"camera low 95", 0, false, {95}, {true, true}},
      {"camera low 94", 0, false, {94}, {true, false}},
      // A dropped frame leaves the recorded time alone: 94 + 1 ms after the first one is due.
      {"camera low 94+1", 0, false, {94, 1}, {true, false, true}},
      {"camera medium", 1, false, {60, 1, 61}, {true, false, true, true}},
      {"camera high", 2, false, {35, 1}, {true, false, true}},
      {"screen low", 0, true, {194, 1}, {true, false, true}},
      {"screen medium", 1, true, {94, 1}, {true, false, true}},
      {"screen high", 2, true, {60, 1}, {true, false, true}},
  };
  for (const auto& c : cases) {
    QualityScope quality(c.quality);
    ManualClock clock;
    auto [source, encoder] = connected(c.screen, clock);
    set_video_enabled(source, true);
    // The first frame is due at once, as there is no earlier one to measure from. A true answer
    // also records the time, which the following gaps are counted from.
    std::vector<bool> got{video_frame_due(source)};
    for (int gap : c.gaps_ms) {
      clock.advance(std::chrono::milliseconds(gap));
      got.push_back(video_frame_due(source));
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(CameraShared, FramePushedWhileOneWaitsIsDroppedAndTheWaitingOneStays) {
  QualityScope quality(0);
  ManualClock clock;
  auto [source, encoder] = connected(false, clock);
  set_video_enabled(source, true);

  push_video_frame(source, 4, 4, solid_rgba(4, 4, 0));  // black
  clock.advance(100ms);
  push_video_frame(source, 4, 4, solid_rgba(4, 4, 255));  // white: due, but the slot is taken
  EXPECT_TRUE(video_sink_connected(source));

  auto waiting = encoder.try_recv();
  ASSERT_TRUE(waiting);
  // Sixteen luma samples of value 16: black maps to 16 and white to 235, not to 0 and 255, so the
  // two pictures are easy to tell apart.
  EXPECT_EQ(waiting->y, Bytes(16, 16));  // still the black frame
  EXPECT_FALSE(encoder.try_recv());

  // Once the encoder has taken it, the next due frame goes through.
  clock.advance(100ms);
  push_video_frame(source, 4, 4, solid_rgba(4, 4, 255));
  auto next = encoder.try_recv();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->y, Bytes(16, 235));
}

TEST(CameraShared, SwitchedOffOrUnconnectedSourceHandsOnNothing) {
  ManualClock clock;
  auto [source, encoder] = connected(false, clock);
  push_video_frame(source, 4, 4, solid_rgba(4, 4, 9));
  push_test_frame(source, camera_test_pattern(0));
  EXPECT_FALSE(encoder.try_recv()) << "never enabled";

  set_video_enabled(source, true);
  set_video_enabled(source, false);
  // A full second rules out the rate gate as the reason nothing arrives.
  clock.advance(1s);
  push_video_frame(source, 4, 4, solid_rgba(4, 4, 9));
  EXPECT_FALSE(encoder.try_recv()) << "switched off again";

  set_video_enabled(source, true);
  clear_video_sink(source);
  EXPECT_FALSE(video_sink_connected(source));
  clock.advance(1s);
  push_video_frame(source, 4, 4, solid_rgba(4, 4, 9));
  // Still enabled and long past the interval, yet not due: a missing sink alone is enough to
  // refuse frames.
  EXPECT_FALSE(video_frame_due(source));
  // The sink the source held was the only sender: clearing it closes the encoder's queue.
  EXPECT_EQ(encoder.recv_until(Clock::now() + 5s), std::unexpected(QueueEnd::Closed));
}

TEST(CameraShared, EndedEncoderCostsTheSinkAndANewOneCanBeConnected) {
  ManualClock clock;
  auto [source, encoder] = connected(false, clock);
  set_video_enabled(source, true);
  { auto ended = std::move(encoder); }
  // The source does not notice the lost receiver by itself; the next push finds it and drops the
  // sink.
  EXPECT_TRUE(video_sink_connected(source));
  push_video_frame(source, 4, 4, solid_rgba(4, 4, 1));
  EXPECT_FALSE(video_sink_connected(source));

  auto [sink, next_encoder] = make_bounded_queue<I420Frame>(1);
  connect_video_sink(source, std::move(sink));
  // Moves past the interval, so the new encoder gets its frame whether or not the failed push
  // counted for the gate.
  clock.advance(1s);
  push_video_frame(source, 4, 4, solid_rgba(4, 4, 1));
  EXPECT_TRUE(next_encoder.try_recv());
}

TEST(CameraShared, ConnectingReplacesTheOldSink) {
  ManualClock clock;
  auto [source, first] = connected(false, clock);
  auto [sink, second] = make_bounded_queue<I420Frame>(1);
  connect_video_sink(source, std::move(sink));
  // The deadline is real time, not the manual clock. Expecting Closed tells a dropped sender apart
  // from a queue that is merely empty.
  EXPECT_EQ(first.recv_until(Clock::now() + 5s), std::unexpected(QueueEnd::Closed));
  set_video_enabled(source, true);
  push_video_frame(source, 2, 2, solid_rgba(2, 2, 0));
  EXPECT_TRUE(second.try_recv());
}

TEST(CameraShared, PushedPicturesShrinkToTheQualityWidthLimit) {
  struct Case {
    std::uint8_t quality;
    bool screen;
    std::uint32_t w, h;
    std::size_t out_w, out_h;  // 0: nothing sent
  };
  // The expected sizes follow from the smallest whole divisor that fits the width limit, with both
  // sides then rounded down to even. 1920 against 1280 needs 2, giving 960 x 540, not 1280 x 720.
  // 330 against 320 also needs 2, and 165 becomes 164. A height of 1 rounds to 0, so nothing is
  // sent.
  const Case cases[] = {
      {0, false, 1280, 720, 320, 180},  {1, false, 1280, 720, 640, 360},   {2, false, 1280, 720, 1280, 720},
      {2, false, 1920, 1080, 960, 540}, {0, false, 330, 240, 164, 120},    {0, true, 1920, 1080, 960, 540},
      {1, true, 1920, 1080, 960, 540},  {2, true, 1920, 1080, 1920, 1080}, {1, false, 2, 1, 0, 0},
      {1, false, 1, 1, 0, 0},
  };
  for (const auto& c : cases) {
    QualityScope quality(c.quality);
    ManualClock clock;
    auto [source, encoder] = connected(c.screen, clock);
    set_video_enabled(source, true);
    push_video_frame(source, c.w, c.h, solid_rgba(c.w, c.h, 128));
    const auto label = ::testing::Message() << int(c.quality) << (c.screen ? " screen " : " camera ") << c.w;
    auto got = encoder.try_recv();
    if (c.out_w == 0) {
      EXPECT_FALSE(got) << label;
      continue;
    }
    ASSERT_TRUE(got) << label;
    EXPECT_EQ(got->width, c.out_w) << label;
    EXPECT_EQ(got->height, c.out_h) << label;
  }

  // One byte short of the picture: nothing.
  ManualClock clock;
  auto [source, encoder] = connected(false, clock);
  set_video_enabled(source, true);
  Bytes short_buffer = solid_rgba(8, 8, 0);
  // An 8 x 8 picture needs 256 bytes; this leaves 255.
  short_buffer.pop_back();
  push_video_frame(source, 8, 8, short_buffer);
  EXPECT_FALSE(encoder.try_recv());
}

TEST(CameraShared, TestPatternsKeepTheirSizeAtEveryQuality) {
  for (std::uint8_t q : {0, 1, 2}) {
    QualityScope quality(q);
    for (bool screen : {false, true}) {
      ManualClock clock;
      auto [source, encoder] = connected(screen, clock);
      set_video_enabled(source, true);
      const I420Frame pattern = screen ? screen_test_pattern(3) : camera_test_pattern(3);
      push_test_frame(source, pattern);
      // An empty result compares unequal to the pattern, so this checks both arrival and content.
      // The camera pattern is 320 wide, just within the lowest camera limit of 320.
      EXPECT_EQ(encoder.try_recv(), pattern) << int(q) << screen;
    }
  }
}

TEST(CameraShared, TestFramesShrinkAndMisshapenOnesAreDropped) {
  ManualClock clock;
  auto [source, encoder] = connected(false, clock);
  set_video_enabled(source, true);
  I420Frame big;
  big.width = 1280;
  big.height = 720;
  big.y.assign(1280 * 720, 50);
  // Each chroma plane has half the width and half the height of the luma plane.
  big.u.assign(640 * 360, 60);
  big.v.assign(640 * 360, 70);
  push_test_frame(source, big);
  auto got = encoder.try_recv();
  ASSERT_TRUE(got);
  // No scope sets the quality here, so the Medium camera limit of 640 applies and the picture is
  // halved.
  EXPECT_EQ(got->width, 640u);
  EXPECT_EQ(got->height, 360u);

  I420Frame odd = camera_test_pattern(0);
  // The planes still hold data for 320 columns, so the width is odd and also disagrees with them.
  odd.width = 319;
  I420Frame short_luma = camera_test_pattern(0);
  short_luma.y.pop_back();
  for (const I420Frame& bad : {odd, short_luma}) {
    // With the interval passed and the queue emptied above, only the frame's shape can cause the
    // drop.
    clock.advance(1s);
    push_test_frame(source, bad);
    EXPECT_FALSE(encoder.try_recv());
  }
}

TEST(CameraShared, OwnPreviewIsTheLastCameraPictureLetThroughAndGoesWithTheCamera) {
  ManualClock clock;
  auto [camera, encoder] = connected(false, clock);
  EXPECT_FALSE(local_camera_frame(camera)) << "off: nothing to show";
  set_video_enabled(camera, true);

  // The preview is the picture as captured, not the reduced frame the encoder gets.
  Bytes first = solid_rgba(1280, 720, 40);
  // One byte that differs from the rest makes the comparison below catch a preview that was
  // averaged or otherwise altered.
  first[0] = 7;
  push_video_frame(camera, 1280, 720, first);
  auto shown = local_camera_frame(camera);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->width, 1280u);
  EXPECT_EQ(shown->height, 720u);
  EXPECT_EQ(*shown->pixels, first);
  const std::uint64_t number = shown->sequence;

  // A picture the rate gate drops leaves the preview as it was.
  push_video_frame(camera, 4, 4, solid_rgba(4, 4, 99));
  EXPECT_EQ(local_camera_frame(camera)->sequence, number);
  clock.advance(1s);
  (void)encoder.try_recv();
  push_video_frame(camera, 4, 4, solid_rgba(4, 4, 99));
  // The sequence number grows with each new preview picture, which lets a reader tell it from the
  // one before.
  EXPECT_GT(local_camera_frame(camera)->sequence, number);
  EXPECT_EQ(local_camera_frame(camera)->width, 4u);

  // The test pattern shows as the camera would, in colour.
  clock.advance(1s);
  (void)encoder.try_recv();
  push_test_frame(camera, camera_test_pattern(0));
  shown = local_camera_frame(camera);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->width, 320u);
  // Four bytes per pixel, although the pattern was pushed as planar I420: the preview has been
  // converted.
  EXPECT_EQ(shown->pixels->size(), 320u * 240 * 4);
  // The fourth byte is the first pixel's alpha, so the converted picture is opaque.
  EXPECT_EQ((*shown->pixels)[3], 255);

  // Switching the camera off or losing the sink takes the picture away.
  set_video_enabled(camera, false);
  EXPECT_FALSE(local_camera_frame(camera));
  // A new picture has to be shown first, or the check after clearing the sink would pass without
  // testing anything.
  set_video_enabled(camera, true);
  clock.advance(1s);
  (void)encoder.try_recv();
  push_video_frame(camera, 4, 4, solid_rgba(4, 4, 1));
  ASSERT_TRUE(local_camera_frame(camera));
  clear_video_sink(camera);
  EXPECT_FALSE(local_camera_frame(camera));

  // The shared screen is not the user's preview.
  auto [screen, screen_encoder] = connected(true, clock);
  set_video_enabled(screen, true);
  push_video_frame(screen, 4, 4, solid_rgba(4, 4, 1));
  // The frame did reach the encoder, so the empty preview below comes from the source being a
  // screen and not from a dropped picture.
  EXPECT_TRUE(screen_encoder.try_recv());
  EXPECT_FALSE(local_camera_frame(screen));
}

}  // namespace video_source_test
}  // namespace ravik::voice
