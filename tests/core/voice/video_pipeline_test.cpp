#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "core/rtc/rtp.h"
#include "core/voice/test_pattern.h"
#include "core/voice/video_quality.h"
#include "core/voice/video_receive.h"
#include "core/voice/video_send.h"
#include "crypto/sframe.h"
#include "video_support.h"

namespace ravik::voice {
namespace video_pipeline_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using voice::testing::mean_error;

struct QualityScope {
  explicit QualityScope(std::uint8_t level) { set_video_quality(level); }
  ~QualityScope() { set_video_quality(1); }
};

std::shared_ptr<rtc::KeyRing> ring_of(std::uint64_t epoch, const Bytes& key) {
  auto ring = std::make_shared<rtc::KeyRing>();
  ring->context = crypto::new_sframe_context(epoch, key);
  return ring;
}

// The VP8 bytes of an unsealed sample, or of a sealed one opened with `ring`.
Bytes vp8_of(const VideoItem& item, const std::shared_ptr<rtc::KeyRing>& ring = nullptr) {
  if (!ring) return item.bytes;
  auto opened = open_with_ring(*ring, item.bytes);
  return opened ? *opened : Bytes{};
}

// An encoder whose samples go out as RTP packets of one stream.
struct Wire {
  rtc::Packetizer packetizer{rtc::RtpCodec::kVp8, 96, 0x1234};
  std::vector<rtc::RtpPacket> packets(const std::vector<VideoItem>& items) {
    std::vector<rtc::RtpPacket> out;
    for (const auto& item : items) {
      for (auto& p : packetizer.packetize(item.bytes, static_cast<std::uint32_t>(item.duration.count()))) {
        out.push_back(std::move(p));
      }
    }
    return out;
  }
  // The packets of `items`, in order, to `receiver` at `now`.
  void deliver(VideoReceiver& receiver, const std::vector<VideoItem>& items, SteadyTime now) {
    for (auto& p : packets(items)) receiver.take_packet(std::move(p), now);
  }
};

VideoReceiver receiver_for(UserId user, std::shared_ptr<rtc::KeyRing> ring, std::shared_ptr<VideoFrames> store,
                           std::uint8_t tag) {
  auto decoder = Vp8Decoder::create();
  EXPECT_TRUE(decoder);
  return VideoReceiver(user, std::move(ring), std::move(store), tag, std::move(*decoder));
}

std::optional<RemoteVideoFrame> stored(VideoFrames& store, const UserId& user, std::uint8_t tag) {
  auto guard = store.mutex.lock();
  auto it = store.frames.find(VideoKey{user, tag});
  if (it == store.frames.end()) return std::nullopt;
  return it->second;
}

TEST(I420ToRgba, Bt601LimitedRangeWithClampingAndStrides) {
  struct Case {
    std::uint8_t y, u, v;
    std::uint8_t r, g, b;
  };
  const Case cases[] = {
      {16, 128, 128, 0, 0, 0},        {235, 128, 128, 255, 255, 255}, {0, 128, 128, 0, 0, 0},
      {255, 128, 128, 255, 255, 255}, {81, 90, 240, 255, 0, 0},       {100, 128, 100, 53, 121, 98},
      {60, 90, 170, 118, 32, 0},
  };
  for (const auto& c : cases) {
    // A 2 x 2 picture whose rows carry two bytes of padding each.
    const Bytes y = {c.y, c.y, 9, 9, c.y, c.y, 9, 9};
    const Bytes u = {c.u, 9}, v = {c.v, 9};
    const Bytes rgba = i420_to_rgba(2, 2, y.data(), y.size(), 4, u.data(), u.size(), 2, v.data(), v.size(), 2);
    ASSERT_EQ(rgba.size(), 16u);
    for (std::size_t p = 0; p < 4; ++p) {
      EXPECT_EQ(rgba[p * 4 + 0], c.r) << int{c.y} << " " << int{c.u} << " " << int{c.v};
      EXPECT_EQ(rgba[p * 4 + 1], c.g) << int{c.y} << " " << int{c.u} << " " << int{c.v};
      EXPECT_EQ(rgba[p * 4 + 2], c.b) << int{c.y} << " " << int{c.u} << " " << int{c.v};
      EXPECT_EQ(rgba[p * 4 + 3], 255);
    }
  }
  // A plane too short for the picture at its stride gives nothing rather than a read past it.
  const Bytes y(7, 16), u(1, 128), v(1, 128);
  EXPECT_FALSE(i420_to_rgba(2, 2, y.data(), y.size(), 4, u.data(), 1, 1, v.data(), 1, 1).empty());
  EXPECT_TRUE(i420_to_rgba(2, 2, y.data(), 5, 4, u.data(), 1, 1, v.data(), 1, 1).empty());
  EXPECT_TRUE(i420_to_rgba(2, 2, y.data(), y.size(), 1, u.data(), 1, 1, v.data(), 1, 1).empty());
}

TEST(VideoTrackTag, CameraOnlyForTheCameraEnding) {
  EXPECT_EQ(video_track_tag("abc-camera"), 2);
  EXPECT_EQ(video_track_tag("-camera"), 2);
  EXPECT_EQ(video_track_tag("abc-screen"), 1);
  EXPECT_EQ(video_track_tag("abc-voice"), 1);
  EXPECT_EQ(video_track_tag("camera"), 1);
  EXPECT_EQ(video_track_tag(""), 1);
}

TEST(VideoEncoderState, KeyFramesAndDurationsFollowTheTiming) {
  QualityScope medium(1);
  VideoEncoderState state(nullptr, false);
  const auto t0 = Clock::now();
  struct Step {
    Duration after;  // since the previous frame
    bool key;
    std::chrono::microseconds duration;
  };
  const Step steps[] = {
      {0ms, true, 66ms},       // the first frame
      {100ms, false, 100ms},   //
      {800ms, false, 500ms},   // a long wait is sent as 500 ms
      {2500ms, true, 500ms},   // a pause over 2 s restarts with a key frame
      {2000ms, false, 500ms},  // exactly 2 s does not
  };
  auto at = t0;
  std::uint64_t n = 0;
  for (const auto& s : steps) {
    at += s.after;
    auto items = state.take_frame(camera_test_pattern(n++), at);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(vp8_is_key_frame(items[0].bytes), s.key) << n;
    EXPECT_EQ(items[0].duration, s.duration) << n;
  }
  // Time running backwards counts as no time at all.
  auto items = state.take_frame(camera_test_pattern(n++), at - 1s);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].duration, 0us);
}

TEST(VideoEncoderState, AKeyFrameIsForcedAfterTwiceTheFrameRateOfPacketsWithoutOne) {
  QualityScope medium(1);  // the camera at 15 frames a second
  VideoEncoderState state(nullptr, false);
  auto at = Clock::now();
  std::vector<std::size_t> keys;
  for (std::size_t i = 0; i < 100; ++i) {
    at += 66ms;
    auto items = state.take_frame(camera_test_pattern(i), at);
    ASSERT_EQ(items.size(), 1u);
    if (vp8_is_key_frame(items[0].bytes)) keys.push_back(i);
  }
  EXPECT_EQ(state.keyframe_interval(), 30u);
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(keys[0], 0u);
  for (std::size_t k = 1; k < keys.size(); ++k) EXPECT_LE(keys[k] - keys[k - 1], 31u) << k;
}

TEST(VideoEncoderState, AFrameThatCouldNotBeSealedIsLostAlone) {
  QualityScope medium(1);
  const Bytes key(16, 0x42);
  VideoEncoderState state(ring_of(5, key), false);
  bool fail_next = false;
  state.set_sealer([&](Bytes packet) -> std::optional<Bytes> {
    if (std::exchange(fail_next, false)) return std::nullopt;
    return packet;
  });
  auto at = Clock::now();
  std::uint64_t n = 0;
  auto next = [&] {
    at += 66ms;
    return state.take_frame(camera_test_pattern(n++), at);
  };
  ASSERT_EQ(next().size(), 1u);
  auto inter = next();
  ASSERT_EQ(inter.size(), 1u);
  ASSERT_FALSE(vp8_is_key_frame(inter[0].bytes));
  fail_next = true;
  EXPECT_TRUE(next().empty()) << "nothing leaves unsealed";
  for (int i = 0; i < 3; ++i) {
    auto after = next();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_FALSE(vp8_is_key_frame(after[0].bytes)) << "the loss costs that frame only, not a key frame";
  }
  // The lost frame still counts towards the key-frame interval: 30 packets after the first.
  bool keyed = false;
  for (int i = 6; i < 30 && !keyed; ++i) {
    auto items = next();
    ASSERT_EQ(items.size(), 1u);
    keyed = vp8_is_key_frame(items[0].bytes);
  }
  EXPECT_FALSE(keyed) << "no key frame before the interval";
  auto at_interval = next();
  ASSERT_EQ(at_interval.size(), 1u);
  EXPECT_TRUE(vp8_is_key_frame(at_interval[0].bytes)) << "frame " << n - 1;
}

TEST(VideoEncoderState, AQualityChangeBetweenTwoFramesMakesANewEncoder) {
  QualityScope medium(1);
  VideoEncoderState state(nullptr, false);
  auto at = Clock::now();
  ASSERT_EQ(state.take_frame(camera_test_pattern(0), at).size(), 1u);
  at += 66ms;
  ASSERT_EQ(state.take_frame(camera_test_pattern(1), at).size(), 1u);
  ASSERT_TRUE(state.encoder_settings());
  EXPECT_EQ(state.encoder_settings()->fps, 15u);
  EXPECT_EQ(state.encoder_settings()->bitrate, 600000u);
  set_video_quality(2);
  at += 66ms;
  auto items = state.take_frame(camera_test_pattern(2), at);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(vp8_is_key_frame(items[0].bytes)) << "a new encoder starts with a key frame";
  EXPECT_EQ(state.encoder_settings()->fps, 24u);
  EXPECT_EQ(state.encoder_settings()->bitrate, 1500000u);
  EXPECT_EQ(state.keyframe_interval(), 48u);
  // A new frame size also makes a new encoder.
  at += 66ms;
  items = state.take_frame(screen_test_pattern(0), at);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(vp8_is_key_frame(items[0].bytes));
  EXPECT_EQ(state.encoder_settings()->width, 640u);
}

TEST(VideoEncoderState, SealedWithTheSourceTagWhileEncryptedAndPlainOtherwise) {
  QualityScope medium(1);
  const Bytes key(16, 0x42);
  for (const bool screen : {false, true}) {
    auto ring = ring_of(3, key);
    VideoEncoderState sealed(ring, screen);
    EXPECT_EQ(sealed.sender().sender_id & 0xFF, screen ? kScreenTag : kCameraTag);
    auto items = sealed.take_frame(camera_test_pattern(0), Clock::now());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].bytes[0], crypto::kSframeFormat);
    EXPECT_EQ(crypto::sframe_sender_tag(items[0].bytes), std::optional<std::uint8_t>(screen ? 1 : 2));
    const Bytes opened = vp8_of(items[0], ring_of(3, key));
    EXPECT_TRUE(vp8_is_key_frame(opened));
  }
  VideoEncoderState plain(nullptr, false);
  auto items = plain.take_frame(camera_test_pattern(0), Clock::now());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(vp8_is_key_frame(items[0].bytes));
  auto decoder = Vp8Decoder::create();
  ASSERT_TRUE(decoder);
  int pictures = 0;
  EXPECT_TRUE(decoder->decode(items[0].bytes, [&](const DecodedPicture& p) {
    ++pictures;
    EXPECT_EQ(p.width, 320u);
    EXPECT_EQ(p.height, 240u);
  }));
  EXPECT_EQ(pictures, 1);
}

TEST(VideoEncoderThread, EndsWhenTheSourceLetsGoAndWhenTheWriterEnds) {
  QualityScope medium(1);
  {
    auto [frames_tx, frames_rx] = make_bounded_queue<I420Frame>(1);
    auto [samples_tx, samples_rx] = make_channel<VideoItem>();
    std::thread thread(run_video_encoder, std::move(frames_rx), nullptr, std::move(samples_tx), false, VideoClock{}, nullptr);
    ASSERT_EQ(frames_tx.try_send(camera_test_pattern(0)), TrySend::Sent);
    { auto dropping = std::move(frames_tx); }
    thread.join();
    auto first = samples_rx.try_recv();
    ASSERT_TRUE(first);
    EXPECT_TRUE(vp8_is_key_frame(first->bytes));
    EXPECT_EQ(first->duration, 66ms);
  }
  {
    auto [frames_tx, frames_rx] = make_bounded_queue<I420Frame>(1);
    auto [samples_tx, samples_rx] = make_channel<VideoItem>();
    std::thread thread(run_video_encoder, std::move(frames_rx), nullptr, std::move(samples_tx), false, VideoClock{}, nullptr);
    { auto dropping = std::move(samples_rx); }
    ASSERT_EQ(frames_tx.try_send(camera_test_pattern(0)), TrySend::Sent);
    thread.join();  // its next send found the writer gone
    EXPECT_EQ(frames_tx.try_send(camera_test_pattern(1)), TrySend::Closed);
  }
}

TEST(VideoReceiver, DecodesThePatternIntoTheStoreAndLeavesWithTheTrack) {
  QualityScope medium(1);
  auto store = std::make_shared<VideoFrames>();
  const UserId user = crypto::random_uuid_v4();
  VideoEncoderState encoder(nullptr, false);
  Wire wire;
  const auto t0 = Clock::now();
  {
    VideoReceiver receiver = receiver_for(user, nullptr, store, 2);
    for (std::uint64_t n = 0; n < 10; ++n) {
      wire.deliver(receiver, encoder.take_frame(camera_test_pattern(n), t0 + n * 66ms), t0 + n * 66ms);
    }
    EXPECT_FALSE(receiver.needs_key_frame());
    EXPECT_EQ(receiver.pictures(), 10u);
    EXPECT_EQ(receiver.last_ssrc(), 0x1234u);
    auto picture = stored(*store, user, 2);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 320u);
    EXPECT_EQ(picture->height, 240u);
    EXPECT_EQ(picture->sequence, 10u);
    ASSERT_EQ(picture->pixels->size(), 320u * 240u * 4u);
    EXPECT_LT(mean_error(*picture->pixels, camera_test_pattern(9)), 12.0);
    EXPECT_GT(mean_error(*picture->pixels, camera_test_pattern(4)), 30.0) << "the newest picture, not an old one";
  }
  EXPECT_FALSE(stored(*store, user, 2)) << "the picture leaves with its track";
}

TEST(VideoReceiver, InterFramesWaitForAKeyFrameAndAskForOneAtMostOnceASecond) {
  QualityScope medium(1);
  auto store = std::make_shared<VideoFrames>();
  const UserId user = crypto::random_uuid_v4();
  VideoEncoderState encoder(nullptr, false);
  Wire wire;
  auto t = Clock::now();
  // The key frame is lost: the receiver joins at the second frame.
  (void)encoder.take_frame(camera_test_pattern(0), t);
  VideoReceiver receiver = receiver_for(user, nullptr, store, 2);
  std::vector<SteadyTime> requests;
  for (std::uint64_t n = 1; n < 25; ++n) {
    t += 66ms;
    wire.deliver(receiver, encoder.take_frame(camera_test_pattern(n), t), t);
    if (receiver.key_frame_request_due(t, 1s)) requests.push_back(t);
  }
  EXPECT_EQ(receiver.pictures(), 0u);
  EXPECT_TRUE(receiver.needs_key_frame());
  ASSERT_EQ(requests.size(), 2u) << "at the first frame, then once a whole second had passed";
  EXPECT_GE(requests[1] - requests[0], 1s);
  EXPECT_LT(requests[1] - requests[0], 1s + 66ms);
  // The encoder's policy brings a key frame at 30 packets at the latest; from then on it decodes.
  for (std::uint64_t n = 25; n < 40; ++n) {
    t += 66ms;
    wire.deliver(receiver, encoder.take_frame(camera_test_pattern(n), t), t);
  }
  EXPECT_FALSE(receiver.needs_key_frame());
  EXPECT_GT(receiver.pictures(), 0u);
  EXPECT_FALSE(receiver.key_frame_request_due(t + 5s, 1s));
}


// A receiver that lost a packet asks for a key frame; the encoder answers with its very next
// frame, so the picture stops for one frame instead of until the next periodic key frame. The
// handler a track keeps still works from another thread and after the state is gone.
TEST(VideoReceiver, ALossAskedForIsMendedByTheEncodersNextFrame) {
  QualityScope medium(1);
  auto store = std::make_shared<VideoFrames>();
  const UserId user = crypto::random_uuid_v4();
  auto encoder = std::make_unique<VideoEncoderState>(nullptr, false);
  Wire wire;
  VideoReceiver receiver = receiver_for(user, nullptr, store, 2);
  auto t = Clock::now();
  std::uint64_t n = 0;
  for (int i = 0; i < 3; ++i) {
    t += 66ms;
    wire.deliver(receiver, encoder->take_frame(camera_test_pattern(n++), t), t);
  }
  ASSERT_EQ(receiver.pictures(), 3u);
  // An inter frame goes missing whole (its numbers used, its packets never arriving); once the
  // receiver stops waiting for it (half a second of frames after it) it asks.
  t += 66ms;
  (void)wire.packets(encoder->take_frame(camera_test_pattern(n++), t));
  for (int i = 0; i < 12 && !receiver.needs_key_frame(); ++i) {
    t += 66ms;
    wire.deliver(receiver, encoder->take_frame(camera_test_pattern(n++), t), t);
  }
  EXPECT_EQ(receiver.pictures(), 3u);
  ASSERT_TRUE(receiver.needs_key_frame());
  ASSERT_TRUE(receiver.key_frame_request_due(t, 1s));
  const std::function<void()> handler = encoder->key_frame_handler();
  std::thread([handler] { handler(); }).join();
  t += 66ms;
  auto answer = encoder->take_frame(camera_test_pattern(n++), t);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_TRUE(vp8_is_key_frame(answer[0].bytes));
  wire.deliver(receiver, std::move(answer), t);
  EXPECT_EQ(receiver.pictures(), 4u);
  EXPECT_FALSE(receiver.needs_key_frame());
  // One request, one key frame: the frame after it is an inter frame again.
  t += 66ms;
  auto after = encoder->take_frame(camera_test_pattern(n++), t);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_FALSE(vp8_is_key_frame(after[0].bytes));
  encoder.reset();
  handler();  // a track may still call it once the encoder thread has ended
}
TEST(VideoReceiver, ALostPacketStopsInterFramesUntilTheNextKeyFrame) {
  QualityScope medium(1);
  auto store = std::make_shared<VideoFrames>();
  const UserId user = crypto::random_uuid_v4();
  VideoEncoderState encoder(nullptr, false);
  Wire wire;
  VideoReceiver receiver = receiver_for(user, nullptr, store, 2);
  auto t = Clock::now();
  std::uint64_t n = 0;
  auto send = [&](bool lose_first_packet) {
    t += 66ms;
    auto packets = wire.packets(encoder.take_frame(camera_test_pattern(n++), t));
    bool key = false;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      if (i == 0) key = (packets[0].payload.size() > 1 && (packets[0].payload[1] & 0x01) == 0);
      if (lose_first_packet && i == 0) continue;
      receiver.take_packet(std::move(packets[i]), t);
    }
    return key;
  };
  for (int i = 0; i < 3; ++i) send(false);
  ASSERT_EQ(receiver.pictures(), 3u);
  ASSERT_FALSE(send(true)) << "an inter frame is lost";
  // Every frame after the loss is an inter frame until the encoder's next key frame: none of
  // them may be decoded, whenever the builder gives the lost one up.
  bool key_sent = false;
  for (int i = 0; i < 40 && !key_sent; ++i) {
    if (receiver.pictures() != 3u) break;
    const bool was_broken = receiver.needs_key_frame();
    key_sent = send(false);
    if (key_sent) {
      EXPECT_TRUE(was_broken) << "the loss was noticed before the key frame came";
    }
  }
  ASSERT_TRUE(key_sent);
  EXPECT_EQ(receiver.pictures(), 4u) << "nothing between the loss and the key frame, then the key frame";
  EXPECT_FALSE(receiver.needs_key_frame());
  const std::uint64_t after_key = receiver.pictures();
  send(false);
  EXPECT_EQ(receiver.pictures(), after_key + 1);
}

// The product's encoders (two threads at speed 10) in an encrypted call, camera and screen,
// through packets, sealing, reassembly, opening and decoding: every picture shown is the frame
// it came from. One inter frame goes missing whole, as a frame a receiver gave up as late
// does: nothing is shown from the frame after it until the next key frame, and from there on
// every frame again.
TEST(VideoReceiver, TheProductsEncodersArriveExactAndAWholeLostFrameShowsNothingWrong) {
  QualityScope medium(1);
  const Bytes key(16, 0x42);
  struct Source {
    bool screen;
    std::function<I420Frame(std::uint64_t)> pattern;
    Duration interval;
    std::uint64_t frames, lost;
  };
  const Source sources[] = {{false, camera_test_pattern, 66ms, 75, 10}, {true, screen_test_pattern, 100ms, 50, 7}};
  for (const auto& source : sources) {
    SCOPED_TRACE(source.screen ? "screen" : "camera");
    auto store = std::make_shared<VideoFrames>();
    const UserId user = crypto::random_uuid_v4();
    VideoEncoderState encoder(ring_of(4, key), source.screen);
    Wire wire;
    VideoReceiver receiver = receiver_for(user, ring_of(4, key), store, source.screen ? 1 : 2);
    const std::uint8_t tag = source.screen ? kScreenTag : kCameraTag;
    auto t = Clock::now();
    std::uint64_t shown = 0, wrong = 0;
    std::optional<std::uint64_t> first_key_after_loss, first_shown_after_loss;
    for (std::uint64_t n = 0; n < source.frames; ++n) {
      t += source.interval;
      const I420Frame frame = source.pattern(n);
      auto items = encoder.take_frame(frame, t);
      ASSERT_EQ(items.size(), 1u) << "frame " << n;
      const bool key_frame = vp8_is_key_frame(vp8_of(items[0], ring_of(4, key)));
      if (n == source.lost) {
        ASSERT_FALSE(key_frame) << "the lost frame is an inter frame";
        (void)wire.packets(items);  // its numbers are used, its packets never arrive
        continue;
      }
      if (n > source.lost && key_frame && !first_key_after_loss) first_key_after_loss = n;
      const std::uint64_t before = receiver.pictures();
      wire.deliver(receiver, items, t);
      if (receiver.pictures() == before) continue;
      auto picture = stored(*store, user, tag);
      ASSERT_TRUE(picture);
      ++shown;
      if (mean_error(*picture->pixels, frame) >= 12.0) ++wrong;
      if (n > source.lost && !first_shown_after_loss) first_shown_after_loss = n;
      if (n < source.lost) EXPECT_EQ(receiver.pictures(), n + 1) << "every frame before the loss is shown";
    }
    ASSERT_TRUE(encoder.encoder_settings());
    EXPECT_EQ(encoder.encoder_settings()->effort, (Vp8Effort{2, 10}));
    EXPECT_EQ(wrong, 0u) << "among " << shown << " pictures";
    ASSERT_TRUE(first_key_after_loss);
    EXPECT_EQ(first_shown_after_loss, first_key_after_loss) << "shown again from the first key frame after the loss";
    auto picture = stored(*store, user, tag);
    ASSERT_TRUE(picture);
    EXPECT_LT(mean_error(*picture->pixels, source.pattern(source.frames - 1)), 12.0) << "the last frame is shown";
    EXPECT_EQ(receiver.pictures(), source.lost + (source.frames - *first_key_after_loss)) << "and every frame after it";
  }
}

TEST(VideoReceiver, EncryptedFramesOpenOnlyWithTheRightKeyAndTheSenderTagPicksTheKind) {
  QualityScope medium(1);
  const Bytes key(16, 0x42);
  auto store = std::make_shared<VideoFrames>();
  const UserId user = crypto::random_uuid_v4();
  VideoEncoderState camera(ring_of(5, key), false);
  VideoEncoderState screen(ring_of(5, key), true);
  Wire camera_wire, screen_wire;
  // One receiver for both: the tag of the sender id decides, not the track.
  VideoReceiver receiver = receiver_for(user, ring_of(5, key), store, 1);
  auto t = Clock::now();
  for (std::uint64_t n = 0; n < 3; ++n) {
    t += 66ms;
    camera_wire.deliver(receiver, camera.take_frame(camera_test_pattern(n), t), t);
  }
  auto cam = stored(*store, user, 2);
  ASSERT_TRUE(cam);
  EXPECT_EQ(cam->width, 320u);
  EXPECT_FALSE(stored(*store, user, 1));
  VideoReceiver screen_receiver = receiver_for(user, ring_of(5, key), store, 2);
  screen_wire.deliver(screen_receiver, screen.take_frame(screen_test_pattern(0), t), t);
  auto scr = stored(*store, user, 1);
  ASSERT_TRUE(scr);
  EXPECT_EQ(scr->width, 640u);
  EXPECT_LT(mean_error(*scr->pixels, screen_test_pattern(0)), 12.0);

  // With another key nothing opens: no picture, and the unopened frames say nothing about loss.
  auto wrong_store = std::make_shared<VideoFrames>();
  VideoEncoderState stranger(ring_of(5, Bytes(16, 0x17)), false);
  Wire stranger_wire;
  VideoReceiver wrong = receiver_for(user, ring_of(5, key), wrong_store, 2);
  for (std::uint64_t n = 0; n < 5; ++n) {
    t += 66ms;
    stranger_wire.deliver(wrong, stranger.take_frame(camera_test_pattern(n), t), t);
  }
  EXPECT_EQ(wrong.pictures(), 0u);
  EXPECT_TRUE(wrong_store->frames.empty());
  EXPECT_TRUE(wrong.needs_key_frame()) << "still waiting for its first key frame, as it began";
  // A frame under a key not installed yet, or plain VP8, coming between is dropped and nothing
  // more: no key frame is asked for, and the stream goes on decoding.
  VideoEncoderState later(ring_of(6, key), false);
  VideoEncoderState plain(nullptr, false);
  const std::uint64_t before = receiver.pictures();
  t += 66ms;
  camera_wire.deliver(receiver, later.take_frame(camera_test_pattern(3), t), t);
  camera_wire.deliver(receiver, plain.take_frame(camera_test_pattern(3), t), t);
  EXPECT_FALSE(receiver.needs_key_frame());
  EXPECT_FALSE(receiver.key_frame_request_due(t, 1s));
  EXPECT_EQ(receiver.pictures(), before);
  camera_wire.deliver(receiver, camera.take_frame(camera_test_pattern(3), t), t);
  EXPECT_EQ(receiver.pictures(), before + 1);
  // Plain VP8 alone in an encrypted room never shows.
  Wire plain_wire;
  VideoEncoderState plain_only(nullptr, false);
  auto plain_store = std::make_shared<VideoFrames>();
  VideoReceiver strict = receiver_for(user, ring_of(5, key), plain_store, 2);
  plain_wire.deliver(strict, plain_only.take_frame(camera_test_pattern(0), t), t);
  EXPECT_EQ(strict.pictures(), 0u);
}

TEST(VideoReceiver, AnInterFrameThatDoesNotOpenIsDroppedAloneAndAsksForNothing) {
  QualityScope medium(1);
  const Bytes key(16, 0x42);
  auto store = std::make_shared<VideoFrames>();
  const UserId user = crypto::random_uuid_v4();
  VideoEncoderState encoder(ring_of(5, key), false);
  Wire wire;
  VideoReceiver receiver = receiver_for(user, ring_of(5, key), store, 2);
  auto t = Clock::now();
  std::uint64_t n = 0;
  // One frame a step; `spoil` breaks the seal of an inter frame, no RTP sequence number is missing.
  auto send = [&](bool spoil) {
    t += 66ms;
    auto items = encoder.take_frame(camera_test_pattern(n++), t);
    EXPECT_EQ(items.size(), 1u);
    const bool key_frame = !items.empty() && vp8_is_key_frame(vp8_of(items[0], ring_of(5, key)));
    if (spoil && !items.empty()) items[0].bytes.back() ^= 0x01;
    wire.deliver(receiver, items, t);
    return key_frame;
  };
  for (int i = 0; i < 3; ++i) send(false);
  ASSERT_EQ(receiver.pictures(), 3u);
  ASSERT_FALSE(send(true)) << "an inter frame whose tag does not verify";
  EXPECT_EQ(receiver.pictures(), 3u) << "dropped";
  EXPECT_FALSE(receiver.needs_key_frame());
  EXPECT_FALSE(receiver.key_frame_request_due(t, 1s));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(send(false));
  EXPECT_EQ(receiver.pictures(), 6u) << "the inter frames after it are decoded";
}

TEST(VideoReceiver, AfterFallingBehindOnlyAKeyFrameIsDecodedAndOneIsAskedForAtOnce) {
  QualityScope medium(1);
  auto store = std::make_shared<VideoFrames>();
  const UserId user = crypto::random_uuid_v4();
  VideoEncoderState encoder(nullptr, false);
  Wire wire;
  VideoReceiver receiver = receiver_for(user, nullptr, store, 2);
  auto t = Clock::now();
  std::uint64_t n = 0;
  auto frame = [&] {
    t += 66ms;
    return wire.packets(encoder.take_frame(camera_test_pattern(n++), t));
  };
  for (int i = 0; i < 3; ++i) {
    for (auto& p : frame()) receiver.take_packet(std::move(p), t);
  }
  ASSERT_EQ(receiver.pictures(), 3u);
  ASSERT_TRUE(receiver.key_frame_request_due(t, 1s) == false);
  // Half of a frame arrives, then the track reports that what followed was dropped unread.
  auto half = frame();
  ASSERT_GE(half.size(), 1u);
  receiver.take_packet(half.front(), t);
  receiver.restart_at_key_frame();
  EXPECT_TRUE(receiver.needs_key_frame());
  EXPECT_TRUE(receiver.key_frame_request_due(t, 1s)) << "asked for at once";
  // Inter frames until the encoder's next key frame: none is decoded.
  bool key = false;
  while (!key && n < 60) {
    auto packets = frame();
    key = !packets.empty() && packets[0].payload.size() > 1 && (packets[0].payload[1] & 0x01) == 0;
    const std::uint64_t before = receiver.pictures();
    for (auto& p : packets) receiver.take_packet(std::move(p), t);
    EXPECT_EQ(receiver.pictures(), key ? before + 1 : before) << "frame " << n - 1 << (key ? ", the key frame" : "");
  }
  ASSERT_TRUE(key);
  EXPECT_FALSE(receiver.needs_key_frame());
}

TEST(VideoReceiver, AKeyFrameDeclaringAHugePictureIsRefusedBeforeDecoding) {
  QualityScope medium(1);
  VideoEncoderState encoder(nullptr, false);
  auto items = encoder.take_frame(camera_test_pattern(0), Clock::now());
  ASSERT_EQ(items.size(), 1u);
  auto size = vp8_key_frame_size(items[0].bytes);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 320u);
  EXPECT_EQ(size->height, 240u);
  // The same key frame, its header claiming 16383 x 16383.
  Bytes huge = items[0].bytes;
  huge[6] = huge[8] = 0xFF;
  huge[7] = huge[9] = 0x3F;
  auto store = std::make_shared<VideoFrames>();
  VideoReceiver receiver = receiver_for(crypto::random_uuid_v4(), nullptr, store, 2);
  Wire wire;
  const auto t = Clock::now();
  wire.deliver(receiver, {VideoItem{huge, 66ms}}, t);
  EXPECT_EQ(receiver.pictures(), 0u);
  EXPECT_TRUE(receiver.needs_key_frame());
  wire.deliver(receiver, items, t);
  EXPECT_EQ(receiver.pictures(), 1u) << "an honest key frame right after still decodes";
}

TEST(RoomVideoFrames, ScreensFirstThenByUserAndOnlyPicturesOfTheLastSixSeconds) {
  RoomVideoSlot slot;
  EXPECT_TRUE(room_video_frames(slot).empty()) << "no store before the media run";
  auto store = std::make_shared<VideoFrames>();
  {
    auto guard = slot.mutex.lock();
    slot.store = store;
  }
  UserId a{}, b{};
  a.bytes[0] = 1;
  b.bytes[0] = 2;
  const auto t0 = Clock::now();
  auto pixels = std::make_shared<const Bytes>(16, 0);
  {
    auto guard = store->mutex.lock();
    store->frames[{b, 2}] = {t0, pixels, 1, 2, 2};
    store->frames[{a, 2}] = {t0, pixels, 1, 2, 2};
    store->frames[{b, 1}] = {t0 - 3s, pixels, 1, 2, 2};
    store->frames[{a, 1}] = {t0, pixels, 1, 2, 2};
  }
  auto list = room_video_frames(slot, t0 + 2s);
  ASSERT_EQ(list.size(), 4u);
  const std::pair<UserId, std::uint8_t> order[] = {{a, 1}, {b, 1}, {a, 2}, {b, 2}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(list[i].user, order[i].first) << i;
    EXPECT_EQ(list[i].tag, order[i].second) << i;
    EXPECT_EQ(list[i].pixels.get(), pixels.get()) << "shared, not copied";
  }
  // 5.999 s old still shows, 6 s old does not; the entry itself stays in the store.
  EXPECT_EQ(room_video_frames(slot, t0 + 2999ms).size(), 4u);
  EXPECT_EQ(room_video_frames(slot, t0 + 3s).size(), 3u) << "B's screen is 6 s old";
  EXPECT_EQ(room_video_frames(slot, t0 + 5999ms).size(), 3u);
  EXPECT_EQ(room_video_frames(slot, t0 + 6s).size(), 0u);
  EXPECT_EQ(room_video_frames(slot, t0 - 1s).size(), 4u) << "a clock behind the arrival counts as age 0";
  auto guard = store->mutex.lock();
  EXPECT_EQ(store->frames.size(), 4u);
}

}  // namespace video_pipeline_test
}  // namespace ravik::voice
