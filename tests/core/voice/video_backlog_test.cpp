// A video sender that outruns its receiver: the receiver's queue stays bounded, it starts over
// at the next key frame, and it asks for one.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "core/rtc/rtc_support.h"
#include "core/voice/test_pattern.h"
#include "core/voice/video_quality.h"
#include "core/voice/video_receive.h"
#include "core/voice/video_send.h"
#include "crypto/primitives.h"
#include "support/run_async.h"

namespace ravik::voice {
namespace video_backlog_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kQueueLimit = 48;

std::uint64_t newest_sequence(VideoFrames& store) {
  auto guard = store.mutex.lock();
  std::uint64_t most = 0;
  for (const auto& [key, frame] : store.frames) most = std::max(most, frame.sequence);
  return most;
}

// Sends the next `count` pattern frames, `gap` apart (none: as fast as they encode).
asio::awaitable<void> send_frames(VideoEncoderState& encoder, rtc::SampleTrack& track, std::uint64_t& n,
                                  std::size_t count, Duration gap) {
  for (std::size_t i = 0; i < count; ++i) {
    for (auto& item : encoder.take_frame(camera_test_pattern(n++), Clock::now())) {
      (void)track.write_sample(item.bytes, item.duration);
    }
    if (gap > Duration::zero()) co_await sleep_for(gap);
  }
}

TEST(VideoBacklog, ASenderOutrunningItsReceiverLeavesTheQueueBoundedAndAKeyFrameIsAskedFor) {
  set_video_quality(1);
  // The receiving side runs on a thread of its own, which the test stalls as a slow decoder would.
  asio::io_context receiver_io;
  auto keep = asio::make_work_guard(receiver_io);
  std::thread receiver_thread([&] { receiver_io.run(); });
  auto store = std::make_shared<VideoFrames>();

  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    rtc::testing::PeerPair peers;
    peers.b_queue_limit = kQueueLimit;
    auto opened = peers.open(ex, receiver_io.get_executor());
    EXPECT_TRUE(opened);
    if (!opened) co_return;
    auto camera = peers.a->add_track(
        {rtc::MediaKind::kVideo, "t-camera", "s-1", "camera", 0x0E0E0E0E, {"video/VP8", 90000, 0, "", 96, {}}});
    EXPECT_TRUE(camera);
    if (!camera) co_return;
    auto negotiating = peers.negotiate_all();
    EXPECT_TRUE(co_await std::move(negotiating));
    VideoEncoderState encoder(nullptr, false);
    std::uint64_t n = 0;
    // The first frames reach the far side, which then announces the track.
    auto first = send_frames(encoder, **camera, n, 3, 66ms);
    co_await std::move(first);
    auto track = co_await rtc::testing::recv_within(peers.b_events->tracks.second, 5s);
    EXPECT_TRUE(track.has_value());
    if (!track) co_return;
    asio::co_spawn(receiver_io, run_video_receive(*track, crypto::random_uuid_v4(), nullptr, store, 2),
                   asio::detached);
    auto deadline = Clock::now() + 10s;
    while (newest_sequence(*store) == 0 && Clock::now() < deadline) {
      auto paced = send_frames(encoder, **camera, n, 1, 66ms);
      co_await std::move(paced);
    }
    EXPECT_GT(newest_sequence(*store), 0u) << "the receiver decodes while it keeps up";

    // The receiver stalls; the sender floods it. What was shown is read once the stall holds the
    // receiver's thread: frames already on their way may be decoded until then.
    std::promise<void> release, holding;
    auto released = release.get_future().share();
    auto held = holding.get_future();
    asio::post(receiver_io, [released, &holding] {
      holding.set_value();
      released.wait();
    });
    held.wait();
    const std::uint64_t shown = newest_sequence(*store);
    std::size_t most = 0;
    deadline = Clock::now() + 10s;
    while ((*track)->fell_behind_count() == 0 && Clock::now() < deadline) {
      auto burst = send_frames(encoder, **camera, n, 10, Duration::zero());
      co_await std::move(burst);
      most = std::max(most, (*track)->queued());
      co_await sleep_for(1ms);
      most = std::max(most, (*track)->queued());
    }
    EXPECT_GE((*track)->fell_behind_count(), 1u) << "the flood overran the queue";
    EXPECT_LE(most, kQueueLimit);
    EXPECT_EQ(newest_sequence(*store), shown) << "nothing was decoded while stalled";
    const std::uint64_t requests_before = (*camera)->key_frame_requests();
    release.set_value();

    // Paced again: a key-frame request reaches the sender soon, and pictures come back.
    deadline = Clock::now() + 10s;
    while (((*camera)->key_frame_requests() == requests_before || newest_sequence(*store) == shown) &&
           Clock::now() < deadline) {
      auto paced = send_frames(encoder, **camera, n, 1, 66ms);
      co_await std::move(paced);
      most = std::max(most, (*track)->queued());
    }
    EXPECT_GT((*camera)->key_frame_requests(), requests_before);
    EXPECT_GT(newest_sequence(*store), shown);
    EXPECT_LE(most, kQueueLimit);
    auto closing = peers.close();
    co_await std::move(closing);
  };
  ravik::testing::run_async(body(), 60s);
  keep.reset();
  receiver_io.stop();
  receiver_thread.join();
  set_video_quality(1);
}

}  // namespace video_backlog_test
}  // namespace ravik::voice
