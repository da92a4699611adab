/*
 * Sends the test tone from Alice to Bob through the loopback SFU and checks it packet by packet,
 * below the level of rooms. Alice's side runs real capture, while Bob's track is read by hand, so
 * that each payload can be inspected before take_incoming_payload opens it and fills the mixer and
 * levels in Bob's shared state. Two further tests need no node: they pass tone frames through
 * prepare_outgoing_frame and look at the same kind of shared state directly.
 */
#include "core/voice/sfu_media.h"

#include <gtest/gtest.h>

#include "core/rtc/rtc_support.h"
#include "core/session/media_key.h"
#include "room_support.h"

namespace ravik::voice::testing {
namespace sfu_media_test {

using ravik::testing::run_async;

AsyncResult<rtc::SfuConnection> joined(SessionPtr s, common::Uuid room) {
  session::MediaJoinOptions options;
  options.sfu.ice.public_resolver = "127.0.0.1";
  auto joining = session::media_join(std::move(s), room, options);
  CO_TRY(auto sfu, co_await std::move(joining));
  // A join can succeed without yielding a connection; turning that into an error leaves callers
  // one result to check.
  if (!sfu) co_return fail("no media server");
  co_return std::move(*sfu);
}

// Offers each packet of the track to `take` until it says stop or `limit` packets were read.
template <class Take>
asio::awaitable<void> read_packets(rtc::RemoteTrack& track, int limit, Take take) {
  for (int i = 0; i < limit; ++i) {
    auto reading = track.read_rtp();
    auto packet = co_await with_timeout(std::move(reading), 5s);
    // The outer result fails on the timeout, the inner one when the read gives no packet. Both end
    // the loop without a test failure, so callers must check their own counts afterwards.
    if (!packet || !*packet) co_return;
    if (!take(**packet)) co_return;
  }
}

TEST_F(RoomTest, EncryptedAudioCrossesTheSfuSealedAndAnUnknownEpochIsDroppedSilently) {
  auto body = [](SessionPtr alice, SessionPtr bob, common::Uuid room) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a_joining = joined(alice, room);
    auto a_conn = co_await std::move(a_joining);
    auto b_joining = joined(bob, room);
    auto b_conn = co_await std::move(b_joining);
    EXPECT_TRUE(a_conn && b_conn);
    // EXPECT does not stop a coroutine, and the ASSERT macros cannot be used here because they
    // expand to a plain return; hence the explicit exits.
    if (!a_conn || !b_conn) co_return;
    SfuSession a = new_sfu_session(std::move(*a_conn));
    SfuSession b = new_sfu_session(std::move(*b_conn));
    EXPECT_TRUE(a.shared->key_ring && b.shared->key_ring);
    if (!a.shared->key_ring || !b.shared->key_ring) co_return;
    auto tap = std::make_shared<PlaybackTap>();
    MediaDevices devices;
    devices.playback = tap_playback(tap);
    // Media is started for Alice only, so that the packets of Bob's track are left for the test to
    // read.
    auto media = start_sfu_media(ex, a, devices);
    EXPECT_TRUE(media) << (media ? "" : media.error().chain_text());
    if (!media) co_return;

    auto arriving = rtc::testing::recv_within(*b.connection.shared->tracks, 10s);
    auto track = co_await std::move(arriving);
    EXPECT_TRUE(track);
    if (!track) co_return;
    EXPECT_EQ(track->sender, alice->user_id);
    auto key = session::load_conversation_group(*bob, room);
    EXPECT_TRUE(key);
    if (!key) co_return;

    // What the SFU forwards is a sealed frame of the conversation's epoch, never a bare Opus
    // packet; Bob's key ring opens it into the tone.
    auto decoder = opus_decoder_new();
    EXPECT_TRUE(decoder);
    if (!decoder) co_return;
    int opened = 0;
    auto check_sealed = [&](const rtc::RtpPacket& p) {
      EXPECT_GE(p.payload.size(), crypto::kSframeHeaderSize + crypto::kSframeTagSize);
      EXPECT_EQ(p.payload[0], crypto::kSframeFormat);
      std::uint64_t epoch = 0;
      // Bytes 1 to 8 hold the epoch, most significant first: ending in 1, 2 with zeros before,
      // they give 1 * 256 + 2 = 258.
      for (int i = 1; i <= 8; ++i) epoch = epoch << 8 | p.payload[i];
      EXPECT_EQ(epoch, key->epoch);
      if (take_incoming_payload(p.payload, track->sender, *decoder, *b.shared, std::chrono::steady_clock::now())) {
        ++opened;
      }
      return opened < 20;
    };
    // The lambda is copied into the coroutine, but it captures by reference, so the count still
    // lands in `opened`.
    auto sealed = read_packets(*track->track, 200, check_sealed);
    co_await std::move(sealed);
    EXPECT_EQ(opened, 20);
    {
      // The lock covers the lookup and the use of the iterator, and the block releases it before
      // the awaits below.
      auto guard = b.shared->mixer.mutex.lock();
      auto waiting = b.shared->mixer.frames.find(alice->user_id);
      EXPECT_NE(waiting, b.shared->mixer.frames.end());
      if (waiting != b.shared->mixer.frames.end()) {
        EXPECT_NEAR(peak_frequency(waiting->second, 200.0, 1000.0, 5.0), 440.0, 15.0);
      }
    }
    // The full tone measures 6000 / 1.414, about 4243, so 3000 leaves room for coding loss.
    EXPECT_GT(take_sfu_levels(b).peers[alice->user_id], 3000.0F);

    // Alice moves to an epoch Bob has not installed: her frames no longer open and change
    // nothing on his side; once he installs it they open again.
    const Bytes next_key(16, 0x5A);
    update_sfu_key_ring(a, key->epoch + 1, next_key);
    int refused = 0;
    int reopened = 0;
    bool installed = false;
    auto across_the_change = [&](const rtc::RtpPacket& p) {
      std::uint64_t epoch = 0;
      for (int i = 1; i <= 8; ++i) epoch = epoch << 8 | p.payload[i];
      const bool ok = take_incoming_payload(p.payload, track->sender, *decoder, *b.shared, std::chrono::steady_clock::now());
      // Old-epoch packets count neither as refused nor as reopened, however many arrive first.
      if (epoch == key->epoch) return true;  // still in flight from before the change
      if (!installed) {
        EXPECT_FALSE(ok);
        // The tenth refusal installs the key, after which this branch is never entered again:
        // `refused` stays at 10 and the next five opened packets end the reading.
        if (++refused == 10) {
          EXPECT_EQ(take_sfu_levels(b).peers.count(alice->user_id), 0u) << "a dropped frame leaves no level";
          update_sfu_key_ring(b, key->epoch + 1, next_key);
          installed = true;
        }
        return true;
      }
      if (ok) ++reopened;
      return reopened < 5;
    };
    auto changing = read_packets(*track->track, 300, across_the_change);
    co_await std::move(changing);
    EXPECT_EQ(refused, 10);
    EXPECT_EQ(reopened, 5);

    // Alice's media handles are released before either connection is left.
    media->alive.reset();
    media.value().capture.reset();
    media.value().playback.reset();
    auto leaving_a = rtc::sfu_leave(a.connection);
    co_await std::move(leaving_a);
    auto leaving_b = rtc::sfu_leave(b.connection);
    co_await std::move(leaving_b);
  };
  run_async(body(alice_, bob_, conv_), 60s);
}

TEST(SfuMediaFrames, MutedFramesAreEncodedSilenceAndTinyFramesMeasureZero) {
  SfuMediaShared shared;
  auto encoder = opus_encoder_new();
  ASSERT_TRUE(encoder);
  auto sender = crypto::new_sframe_sender();
  auto packet = prepare_outgoing_frame(test_tone_frame(0), true, *encoder, sender, shared);
  ASSERT_TRUE(packet);
  // Muting still yields a packet to send; only the measured level drops to zero.
  EXPECT_FALSE(packet->empty());
  EXPECT_EQ(take_levels(shared.levels).own, 0.0F);
  (void)prepare_outgoing_frame(test_tone_frame(1), false, *encoder, sender, shared);
  EXPECT_NEAR(take_levels(shared.levels).own, 6000.0 / 1.41421356, 50.0);
  // A frame of other than 960 samples is not encoded, but it is measured (as nothing).
  for (std::size_t bytes : {0u, 1u}) {
    // Neither size holds a whole 16-bit sample, so the 0x7F fill must not show up as a level.
    EXPECT_FALSE(prepare_outgoing_frame(PcmFrame(bytes, 0x7F), false, *encoder, sender, shared));
    EXPECT_EQ(take_levels(shared.levels).own, 0.0F) << bytes;
  }
}

TEST(SfuMediaFrames, OnlyTheLatestFrameOfASenderWaitsForTheMixer) {
  SfuMediaShared shared;
  auto encoder = opus_encoder_new();
  auto decoder = opus_decoder_new();
  ASSERT_TRUE(encoder && decoder);
  auto sender = crypto::new_sframe_sender();
  const auto user = crypto::random_uuid_v4();
  std::vector<std::int16_t> last;
  for (std::uint64_t k = 0; k < 3; ++k) {
    auto packet = prepare_outgoing_frame(test_tone_frame(k), false, *encoder, sender, shared);
    ASSERT_TRUE(packet);
    EXPECT_TRUE(take_incoming_payload(*packet, user, *decoder, shared, std::chrono::steady_clock::now()));
    // The guard lives for one pass of the loop, so the mixer is unlocked again before the next
    // payload is taken.
    auto guard = shared.mixer.mutex.lock();
    last = shared.mixer.frames[user];
  }
  auto guard = shared.mixer.mutex.lock();
  EXPECT_EQ(shared.mixer.frames.size(), 1u);
  EXPECT_EQ(shared.mixer.frames[user], last);
  // Indexing the map creates an empty entry for a missing user, which would satisfy the two checks
  // above; the length proves that a decoded frame was there.
  EXPECT_EQ(last.size(), kFrameSamples);
}

}  // namespace sfu_media_test
}  // namespace ravik::voice::testing
