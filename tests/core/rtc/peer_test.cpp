#include "core/rtc/peer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/rtc/rtc_support.h"
#include "support/run_async.h"

namespace ravik::rtc {
namespace peer_test {

using namespace std::chrono_literals;
using testing::Recorder;

TrackInit voice_track(std::uint32_t ssrc) {
  return {MediaKind::kAudio, "t-voice", "s-1", "voice", ssrc, {"audio/opus", 48000, 2, "", 111, {}}};
}
TrackInit camera_track(std::uint32_t ssrc) {
  return {MediaKind::kVideo, "t-camera", "s-1", "camera", ssrc, {"video/VP8", 90000, 0, "", 96, {}}};
}

TEST(PeerConnection, FramesArriveBitExactWithStreamAndTrackIds) {
  auto body = []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a_events = std::make_shared<Recorder>();
    auto b_events = std::make_shared<Recorder>();
    auto a = PeerConnection::create(ex, testing::loopback_config(a_events));
    auto b = PeerConnection::create(ex, testing::loopback_config(b_events));
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    auto voice = (*a)->add_track(voice_track(0x11223344));
    auto camera = (*a)->add_track(camera_track(0x55667788));
    auto channel = (*a)->create_data_channel("signal");
    EXPECT_TRUE(voice && camera && channel);
    auto negotiating = testing::negotiate(*a, a_events, *b, b_events);
    auto negotiated = co_await std::move(negotiating);
    EXPECT_TRUE(negotiated) << (negotiated ? "" : negotiated.error().chain_text());

    // Opaque payloads: nothing between may read them as Opus or VP8.
    std::vector<Bytes> frames;
    for (int i = 0; i < 50; ++i) frames.push_back(Bytes(40 + i, static_cast<std::uint8_t>(i * 7)));
    Bytes big(3000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13);
    auto sending = [](std::shared_ptr<SampleTrack> voice, std::shared_ptr<SampleTrack> camera, std::vector<Bytes> frames,
                      Bytes big) -> asio::awaitable<void> {
      for (int round = 0; round < 10; ++round) {
        for (const auto& f : frames) {
          (void)voice->write_sample(f, std::chrono::microseconds(20000));
          co_await sleep_for(2ms);
        }
        (void)camera->write_sample(big, std::chrono::microseconds(33333));
      }
    };
    asio::co_spawn(ex, sending(*voice, *camera, frames, big), asio::detached);

    std::map<std::string, std::shared_ptr<RemoteTrack>> tracks;
    while (tracks.size() < 2) {
      auto next = testing::recv_within(b_events->tracks.second, 5s);
      auto track = co_await std::move(next);
      EXPECT_TRUE(track.has_value());
      if (!track) break;
      tracks[(*track)->track_id()] = *track;
    }
    EXPECT_TRUE(tracks.contains("t-voice"));
    EXPECT_TRUE(tracks.contains("t-camera"));
    if (tracks.size() < 2) co_return;
    EXPECT_EQ(tracks["t-voice"]->stream_id(), "s-1");
    EXPECT_EQ(tracks["t-voice"]->kind(), MediaKind::kAudio);
    EXPECT_EQ(tracks["t-camera"]->kind(), MediaKind::kVideo);

    // Every voice packet that arrives is one of the frames, unchanged.
    int matched = 0;
    for (int i = 0; i < 20; ++i) {
      auto reading = tracks["t-voice"]->read_rtp();
      auto packet = co_await with_timeout(std::move(reading), 3s);
      EXPECT_TRUE(packet && *packet);
      if (!packet || !*packet) break;
      EXPECT_EQ((*packet)->payload_type, 111);
      EXPECT_EQ((*packet)->ssrc, 0x11223344u);
      const auto& payload = (*packet)->payload;
      EXPECT_NE(std::find(frames.begin(), frames.end(), payload), frames.end());
      ++matched;
    }
    EXPECT_EQ(matched, 20);
    // The camera frame comes in packets behind one-byte descriptors, the first with S set.
    Bytes rebuilt;
    for (;;) {
      auto reading = tracks["t-camera"]->read_rtp();
      auto packet = co_await with_timeout(std::move(reading), 3s);
      if (!packet || !*packet) break;
      const auto& p = **packet;
      if (p.payload.empty()) continue;
      if (p.payload[0] & 0x10) rebuilt.clear();
      rebuilt.insert(rebuilt.end(), p.payload.begin() + 1, p.payload.end());
      if (p.marker && !rebuilt.empty() && rebuilt.size() >= big.size()) break;
    }
    EXPECT_EQ(rebuilt, big);

    // Text both ways on the data channel the offerer made.
    auto remote_channel = co_await testing::recv_within(b_events->channels.second, 5s);
    EXPECT_TRUE(remote_channel.has_value());
    if (remote_channel) {
      auto opening = (*channel)->wait_open(5s);
      EXPECT_TRUE(co_await std::move(opening));
      auto sent = (*channel)->send_text("hello");
      EXPECT_TRUE(co_await std::move(sent));
      auto got = (*remote_channel)->recv();
      auto text = co_await with_timeout(std::move(got), 3s);
      EXPECT_TRUE(text && *text && **text == "hello");
      auto back = (*remote_channel)->send_text("back");
      EXPECT_TRUE(co_await std::move(back));
      auto got_back = (*channel)->recv();
      auto text_back = co_await with_timeout(std::move(got_back), 3s);
      EXPECT_TRUE(text_back && *text_back && **text_back == "back");
    }
    auto closing_a = (*a)->close();
    EXPECT_TRUE(co_await std::move(closing_a));
    auto closing_b = (*b)->close();
    EXPECT_TRUE(co_await std::move(closing_b));
  };
  ravik::testing::run_async(body(), 30s);
}

}  // namespace peer_test
}  // namespace ravik::rtc
