/*
 * Runs two peer connections against each other over loopback and checks what reaches the far side:
 * media payloads, track ids, data channel text, key frame requests, resent packets and congestion
 * reports. The connection tests share one course: open the pair, add tracks, negotiate, start
 * detached writers, then read from the tracks the receiving side announces. Writers run until a
 * shared flag is cleared, which happens before the pair is closed. The packetizer and codec set
 * are also tested alone, without a connection.
 */
#include "core/rtc/peer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <map>
#include <sstream>
#include <thread>

#include "base/executor.h"
#include "core/rtc/rtc_support.h"
#include "support/run_async.h"

namespace ravik::rtc {
namespace peer_test {

using namespace std::chrono_literals;
using testing::Recorder;

// The SSRC is left to the caller because tests match received packets against it. Both helpers use
// stream id "s-1", and the payload types 111 and 96 tell voice from camera.
TrackInit voice_track(std::uint32_t ssrc) {
  return {MediaKind::kAudio, "t-voice", "s-1", "voice", ssrc, {"audio/opus", 48000, 2, "", 111, {}}};
}
TrackInit camera_track(std::uint32_t ssrc) {
  return {MediaKind::kVideo, "t-camera", "s-1", "camera", ssrc, {"video/VP8", 90000, 0, "", 96, {}}};
}

// Both ends run on the test's own executor, so the body has to await, not block, for anything to
// move between them.
TEST(PeerConnection, FramesArriveBitExactWithStreamAndTrackIds) {
  auto body = []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    testing::PeerPair peers;
    auto opened = peers.open(ex, ex);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().text());
    // A coroutine cannot use ASSERT macros, as they return plainly; each check that guards later
    // code is an EXPECT followed by co_return.
    if (!opened) co_return;
    auto& a = peers.a;
    auto& b_events = peers.b_events;
    auto voice = a->add_track(voice_track(0x11223344));
    auto camera = a->add_track(camera_track(0x55667788));
    auto channel = a->create_data_channel("signal");
    EXPECT_TRUE(voice && camera && channel);
    auto negotiating = peers.negotiate_all();
    auto negotiated = co_await std::move(negotiating);
    EXPECT_TRUE(negotiated) << (negotiated ? "" : negotiated.error().chain_text());

    // Opaque payloads: nothing between may read them as Opus or VP8.
    std::vector<Bytes> frames;
    // Lengths run from 40 to 89 and the fill byte is i * 7 modulo 256, so no two frames are equal.
    // The last one, i = 49, is 89 bytes of 87 (343 - 256).
    for (int i = 0; i < 50; ++i) frames.push_back(Bytes(40 + i, static_cast<std::uint8_t>(i * 7)));
    Bytes big(3000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13);
    // Takes its data as parameters and captures nothing, because a detached coroutine can outlive
    // the closure it was started from.
    auto sending = [](std::shared_ptr<SampleTrack> voice, std::shared_ptr<SampleTrack> camera, std::vector<Bytes> frames,
                      Bytes big) -> asio::awaitable<void> {
      // Ten rounds of fifty frames, 2 ms apart, last at least a second, and the big frame goes out
      // once a round. A reader that starts late or misses a packet still gets later copies.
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
    // The two tracks may be announced in either order, so they are collected by id, not by
    // position.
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
      // There are two layers to check: the outer one is empty when the 3 s run out, the inner one
      // when the read gave no packet.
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
    // Rebuilds the frame from its packets. The S bit (0x10) starts over, the descriptor byte is
    // cut off, and the loop ends at a marker once 3000 bytes are there. If a packet of one frame
    // is missing, the size stays short and the next S bit clears the remains, so a later copy can
    // still complete. If none does, the read times out and the comparison below fails.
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
      // The offerer waits for the channel to open before it sends the first text.
      auto opening = (*channel)->wait_open(5s);
      EXPECT_TRUE(co_await std::move(opening));
      auto sent = (*channel)->send_text("hello");
      EXPECT_TRUE(co_await std::move(sent));
      auto got = (*remote_channel)->recv();
      auto text = co_await with_timeout(std::move(got), 3s);
      // Three layers: no timeout, a text received, and the text itself.
      EXPECT_TRUE(text && *text && **text == "hello");
      auto back = (*remote_channel)->send_text("back");
      EXPECT_TRUE(co_await std::move(back));
      auto got_back = (*channel)->recv();
      auto text_back = co_await with_timeout(std::move(got_back), 3s);
      EXPECT_TRUE(text_back && *text_back && **text_back == "back");
    }
    auto closing = peers.close();
    co_await std::move(closing);
    // The closed state must already hold when the awaited close returns, with no further waiting.
    EXPECT_EQ(peers.a->state(), PeerState::kClosed);
  };
  ravik::testing::run_async(body(), 30s);
}

}  // namespace peer_test
}  // namespace ravik::rtc

namespace ravik::rtc {
namespace peer_test {

// A handler that blocks its strand for a while when the connection comes up.
struct SlowRecorder : testing::Recorder {
  // Atomic because the handler's thread writes it while the test coroutine reads it on another.
  std::atomic<bool> blocking{false};
  void on_connection_state(PeerState s) override {
    if (s == PeerState::kConnected) {
      blocking = true;
      // Puts the thread to sleep, not a coroutine, so nothing else can run on that worker
      // meanwhile.
      std::this_thread::sleep_for(1500ms);  // the slow handler under test
      blocking = false;
    }
    // The base recorder comes last, so whoever waits on it learns of the connected state after the
    // block is over.
    Recorder::on_connection_state(s);
  }
};

TEST(PeerConnection, SlowHandlerDoesNotStallTheMedia) {
  // Side a's handlers run on this pool while the test body and side b stay on the executor of
  // run_async, so the sleep does not stop the reading. The pool is declared outside the body and
  // thus outlives the coroutine that uses it.
  Executor pool(2, 1);
  auto body = [](asio::any_io_executor slow_ex) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    testing::PeerPair peers;
    auto a_events = std::make_shared<SlowRecorder>();
    peers.a_events = a_events;
    auto opened = peers.open(slow_ex, ex);
    EXPECT_TRUE(opened);
    if (!opened) co_return;
    auto& b_events = peers.b_events;
    auto voice = peers.a->add_track(voice_track(0x0A0B0C0D));
    EXPECT_TRUE(voice);
    auto negotiating = peers.negotiate_all();
    EXPECT_TRUE(co_await std::move(negotiating));
    auto on = std::make_shared<std::atomic<bool>>(true);
    // One small frame every 5 ms gives up to about 300 packets within the 1500 ms block, so the
    // bound of 20 below leaves ample room for a slow machine.
    asio::co_spawn(ex, testing::keep_writing(*voice, on, Bytes(30, 1), 20000us, 5ms), asio::detached);
    auto track = co_await testing::recv_within(b_events->tracks.second, 5s);
    EXPECT_TRUE(track.has_value());
    if (track) {
      // Packets keep coming while the sender's handler is stuck.
      int while_blocked = 0;
      // Reads on while the block has not been noticed yet or is still going on, and stops after it
      // has passed. The cap of 400 packets, about 2 s of writing, ends the loop if no packet ever
      // falls within the block.
      for (int i = 0; i < 400 && (while_blocked == 0 || a_events->blocking.load()); ++i) {
        auto reading = (*track)->read_rtp();
        auto packet = co_await with_timeout(std::move(reading), 2s);
        if (!packet || !*packet) break;
        // The flag is read after the packet has arrived, so packets read before or after the block
        // do not count.
        if (a_events->blocking.load()) ++while_blocked;
      }
      EXPECT_GT(while_blocked, 20);
    }
    // The detached writer checks this flag; clearing it before the close lets the writer end.
    on->store(false);
    auto closing = peers.close();
    co_await std::move(closing);
  };
  ravik::testing::run_async(body(pool.workers()), 30s);
}

TEST(Packetizer, Vp8FramesSplitBehindDescriptorsAndOpusFramesStayWhole) {
  Packetizer vp8(RtpCodec::kVp8, 96, 0x1234);
  Bytes frame(2500);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i);
  auto packets = vp8.packetize(frame, 33333);
  // 2500 bytes do not fit into two packets under kMaxPayload, since each also gives one byte to
  // its descriptor.
  ASSERT_EQ(packets.size(), 3u);
  Bytes joined;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].payload[0], i == 0 ? 0x10 : 0x00);
    EXPECT_EQ(packets[i].marker, i + 1 == packets.size());
    EXPECT_EQ(packets[i].timestamp, packets[0].timestamp);
    // The sum is an int, so the cast is needed at the wrap: 65535 + 1 must compare as 0, not as
    // 65536.
    EXPECT_EQ(packets[i].sequence, static_cast<std::uint16_t>(packets[0].sequence + i));
    EXPECT_LE(packets[i].payload.size(), Packetizer::kMaxPayload);
    joined.insert(joined.end(), packets[i].payload.begin() + 1, packets[i].payload.end());
  }
  EXPECT_EQ(joined, frame);
  auto next = vp8.packetize(Bytes(10, 1), 33333);
  // 33333 µs times 90000 Hz is 2999.97 ticks, and the fraction is cut off, which gives 2999.
  EXPECT_EQ(next[0].timestamp - packets[0].timestamp, 2999u);  // 33.333 ms at 90 kHz

  Packetizer opus(RtpCodec::kOpus, 111, 0x99);
  auto first = opus.packetize(Bytes(80, 5), 20000);
  auto second = opus.packetize(Bytes(81, 6), 20000);
  // An Opus frame stays in one packet without a descriptor byte. The marker also means something
  // else here: it is set on the first packet of the stream and not on the second, whereas for VP8
  // it closes each frame. 20 ms at 48 kHz are 960 ticks.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].payload, Bytes(80, 5));
  EXPECT_TRUE(first[0].marker);
  EXPECT_FALSE(second[0].marker);
  EXPECT_EQ(second[0].timestamp - first[0].timestamp, 960u);
  // The wire form reads back the same.
  EXPECT_EQ(parse_rtp(write_rtp(second[0]))->payload, Bytes(81, 6));
  EXPECT_EQ(parse_rtp(write_rtp(second[0]))->ssrc, 0x99u);
  // Room for the transport-wide sequence number: one extension word, payload unchanged.
  const Bytes numbered = write_rtp(second[0], 4);
  // The 8 bytes are the four-byte extension header plus one word. After the 12-byte RTP header
  // come 0xBEDE and the length 1, then 0x41: id 4 in the high half, and 1 in the low half for two
  // bytes of data. The sequence number and one padding byte fill the word.
  EXPECT_EQ(numbered.size(), write_rtp(second[0]).size() + 8);
  EXPECT_EQ(Bytes(numbered.begin() + 12, numbered.begin() + 17), (Bytes{0xBE, 0xDE, 0x00, 0x01, 0x41}));
  EXPECT_EQ(parse_rtp(numbered)->payload, Bytes(81, 6));
  // Two bytes are less than the fixed RTP header of 12, so parsing has to give nothing and not
  // read past the end.
  EXPECT_FALSE(parse_rtp(Bytes{0x80, 0x6f}).has_value());
}

TEST(CodecSet, RefusesWhatWouldNotBeOneCleanCodecEntry) {
  CodecSet codecs;
  // The one registration that succeeds. It makes payload type 111 taken for video as well, since
  // numbers are shared between the kinds.
  EXPECT_TRUE(codecs.register_codec({"audio/opus", 48000, 2, "", 111, {}}, MediaKind::kAudio));
  EXPECT_FALSE(codecs.register_codec({"video/VP8", 90000, 0, "", 111, {}}, MediaKind::kVideo));  // taken
  EXPECT_FALSE(codecs.register_codec({"video/VP8", 90000, 0, "", 96, {}}, MediaKind::kAudio));   // wrong kind
  // A clock rate of zero is refused; timestamps could not advance with it.
  EXPECT_FALSE(codecs.register_codec({"video/VP8", 0, 0, "", 96, {}}, MediaKind::kVideo));
  // Refused although no codec in the set holds payload type 8.
  EXPECT_FALSE(codecs.register_codec({"video/VP8", 90000, 0, "", 8, {}}, MediaKind::kVideo));
  // Besides returning the chain, this call changes `codecs`: it adds the feedback entries and the
  // header extensions. That is why a second call fails even with a fresh Interceptors.
  auto chain = add_standard_interceptors(codecs, Interceptors{});
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->send_history, 1024u);
  EXPECT_EQ(chain->nack_window, 512u);
  // Audio gets transport-cc alone; an additional entry such as nack would fail the comparison.
  EXPECT_EQ(codecs.codecs(MediaKind::kAudio)[0].feedback, (std::vector<RtcpFeedback>{{"transport-cc", ""}}));
  // The interceptors twice would register their extensions twice.
  EXPECT_FALSE(add_standard_interceptors(codecs, Interceptors{}));
}

}  // namespace peer_test
}  // namespace ravik::rtc

namespace ravik::rtc {
namespace peer_test {

// Follows a request backwards along the media path: the receiving track asks, the request crosses
// to the sender, and the handler set on the sending track puts a value into a channel the test
// waits on.
TEST(PeerConnection, KeyFrameRequestsReachTheSender) {
  auto body = []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    testing::PeerPair peers;
    auto opened = peers.open(ex, ex);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().text());
    if (!opened) co_return;
    auto& a = peers.a;
    auto& b_events = peers.b_events;
    auto camera = a->add_track(camera_track(0x0C0C0C0C));
    EXPECT_TRUE(camera);
    // The handler keeps its own copy of the sending end and is set before negotiation, so no
    // request can arrive before there is someone to take it.
    auto requested = make_channel<int>();
    auto requests_tx = std::move(requested.first);
    (*camera)->set_key_frame_handler([requests_tx] { requests_tx.send(1); });
    auto negotiating = peers.negotiate_all();
    EXPECT_TRUE(co_await std::move(negotiating));
    auto on = std::make_shared<std::atomic<bool>>(true);
    asio::co_spawn(ex, testing::keep_writing(*camera, on, Bytes(500, 0x42), 33333us, 10ms), asio::detached);
    auto track = co_await testing::recv_within(b_events->tracks.second, 5s);
    EXPECT_TRUE(track.has_value());
    if (track) {
      // Waits for a first packet so that the stream is running before a key frame is asked for.
      // The result is dropped, as the request is made either way.
      auto reading = (*track)->read_rtp();
      (void)co_await with_timeout(std::move(reading), 2s);
      auto sent = (*track)->request_key_frame();
      EXPECT_TRUE(sent) << (sent ? "" : sent.error().text());
      auto got = co_await testing::recv_within(requested.second, 5s);
      EXPECT_TRUE(got.has_value());
      // A lower bound, because the count may include requests other than the one made here.
      EXPECT_GE((*camera)->key_frame_requests(), 1u);
    }
    on->store(false);
    auto closing = peers.close();
    co_await std::move(closing);
    // The track is still held after the close, so a late caller must get an error from it.
    if (track) {
      EXPECT_FALSE((*track)->request_key_frame()) << "a closed connection sends no request";
    }
  };
  ravik::testing::run_async(body(), 30s);
}

}  // namespace peer_test
}  // namespace ravik::rtc


namespace ravik::rtc {
namespace peer_test {

// A camera frame whose first byte names it, so a rebuilt frame can be checked against its
// original.
Bytes numbered_frame(std::uint8_t n) {
  Bytes frame(2500);
  // Each n gives its own pattern: with n = 2, byte 1 is 2 * 31 + 1 = 63. A packet from another
  // frame would therefore show up in the comparison.
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(n * 31 + i);
  // Overwrites the pattern so that the receiver can read n back and build the expected frame from
  // it.
  frame[0] = n;
  return frame;
}

asio::awaitable<void> send_numbered_frames(std::shared_ptr<SampleTrack> track, std::shared_ptr<std::atomic<bool>> on) {
  // n wraps from 255 to 0. That does no harm, as a frame's content depends on n alone.
  for (std::uint8_t n = 0; on->load(); ++n) {
    (void)track->write_sample(numbered_frame(n), 33333us);
    co_await sleep_for(10ms);
  }
}

// Drops packets on purpose and reads 90 in a row on the far side. First the sequence numbers are
// checked for gaps, then the frames are put together again and compared byte by byte with what was
// sent.
TEST(PeerConnection, PacketsLostOnTheWayAreSentAgainFromTheHistoryAndTheFramesArriveWhole) {
  auto body = []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    testing::PeerPair peers;
    auto b_config = testing::loopback_config(peers.b_events);
    // Room for the request and the resend even on a busy machine.
    b_config.jitter_latency = 1000ms;
    // The two connections are created by hand because side b needs its own jitter latency. Putting
    // them into `peers` afterwards lets negotiate_all and close work as in the other tests.
    auto a = PeerConnection::create(ex, testing::loopback_config(peers.a_events));
    auto b = PeerConnection::create(ex, std::move(b_config));
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    peers.a = *a;
    peers.b = *b;
    constexpr std::uint32_t kSsrc = 0x0D0D0D0D;
    auto camera = peers.a->add_track(camera_track(kSsrc));
    EXPECT_TRUE(camera);
    if (!camera) co_return;
    auto negotiating = peers.negotiate_all();
    EXPECT_TRUE(co_await std::move(negotiating));
    // Every fifth packet is lost the first time it goes out.
    peers.a->lose_outgoing_rtp(kSsrc, 5);
    // Writing starts after the loss has been switched on, so the dropping applies to the stream
    // from its beginning.
    auto on = std::make_shared<std::atomic<bool>>(true);
    asio::co_spawn(ex, send_numbered_frames(*camera, on), asio::detached);
    auto track = co_await testing::recv_within(peers.b_events->tracks.second, 5s);
    EXPECT_TRUE(track.has_value());
    // Ordered by sequence number, so the gap check can walk it directly, and a packet received
    // twice takes up one entry.
    std::map<std::uint16_t, Bytes> received;
    std::optional<std::uint16_t> first;
    // 90 packets in a row from the first one received (sequences do not wrap this soon from
    // most starts; a wrap only ends the window early).
    while (track && received.size() < 90) {
      auto reading = (*track)->read_rtp();
      auto packet = co_await with_timeout(std::move(reading), 3s);
      EXPECT_TRUE(packet && *packet) << received.size() << " packets before the stream stopped";
      if (!packet || !*packet) break;
      if (!first) first = (*packet)->sequence;
      // A lower number than the first means a wrap or a packet from before the window. Either
      // would break the order of the map, so collecting stops.
      if ((*packet)->sequence < *first) break;
      received[(*packet)->sequence] = (*packet)->payload;
    }
    on->store(false);
    // Fewer than 90 packets means the stream stopped, which has already failed above, or the
    // sequence wrapped, in which case the checks are skipped without a failure.
    if (received.size() >= 90) {
      // No gap: each lost packet came again and was put in its place.
      std::size_t lost_and_resent = 0;
      std::uint16_t expected = received.begin()->first;
      for (const auto& [sequence, payload] : received) {
        EXPECT_EQ(sequence, expected) << "packet " << expected << " never arrived";
        expected = static_cast<std::uint16_t>(sequence + 1);
        // The packets dropped are those whose sequence number divides by 5. Any 90 in a row hold
        // 18 of them, or 17 when the first one is left out, so the bound of 15 has some slack. The
        // first is not counted because the window begins with it.
        if (sequence % 5 == 0 && sequence != received.begin()->first) ++lost_and_resent;
      }
      EXPECT_GE(lost_and_resent, 15u);
      // At least as many resends as gaps filled; packets outside the window may add to the
      // sender's count.
      EXPECT_GE((*camera)->retransmitted(), lost_and_resent);
      // The frames rebuilt from the packets, resent ones included, are the frames sent.
      int whole = 0;
      Bytes frame;
      bool started = false;
      for (const auto& [sequence, payload] : received) {
        if (payload.empty()) continue;
        // Packets before the first S bit belong to a frame whose start was not received, and
        // `started` keeps them from being taken for a whole one.
        if (payload[0] & 0x10) {
          frame.clear();
          started = true;
        }
        frame.insert(frame.end(), payload.begin() + 1, payload.end());
        // A frame of 2500 bytes takes three packets, so 90 packets hold 29 or 30 whole frames,
        // depending on where the window begins. The bound below asks for 25.
        if (started && frame.size() >= 2500) {
          EXPECT_EQ(frame, numbered_frame(frame[0]));
          ++whole;
          // Cleared so that a frame is counted once, and nothing more counts until the next S bit.
          started = false;
        }
      }
      EXPECT_GE(whole, 25);
    }
    auto closing = peers.close();
    co_await std::move(closing);
  };
  ravik::testing::run_async(body(), 30s);
}

// The sender numbers its packets in a header extension, and the receiver reports back on those
// numbers over RTCP. Each sending track keeps its own count of reports, so voice and camera are
// both checked.
TEST(PeerConnection, TheFarSideReportsTransportWideCongestionOnOurPackets) {
  auto body = []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    testing::PeerPair peers;
    auto opened = peers.open(ex, ex);
    EXPECT_TRUE(opened);
    if (!opened) co_return;
    auto voice = peers.a->add_track(voice_track(0x0E0E0E0E));
    auto camera = peers.a->add_track(camera_track(0x0F0F0F0F));
    EXPECT_TRUE(voice && camera);
    if (!voice || !camera) co_return;
    auto negotiating = peers.negotiate_all();
    EXPECT_TRUE(co_await std::move(negotiating));
    auto on = std::make_shared<std::atomic<bool>>(true);
    asio::co_spawn(ex, testing::keep_writing(*voice, on, Bytes(80, 3), 20000us, 10ms), asio::detached);
    asio::co_spawn(ex, testing::keep_writing(*camera, on, Bytes(1500, 4), 33333us, 20ms), asio::detached);
    // Reports come with the receiver's RTCP once it reads the sequence numbers of the extension.
    for (const auto& track : {*voice, *camera}) {
      // Each track gets its own 10 s. The time limit ends the polling, and the check after it then
      // fails with the track's id.
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (track->congestion_reports() < 3 && std::chrono::steady_clock::now() < until) co_await sleep_for(10ms);
      EXPECT_GE(track->congestion_reports(), 3u) << track->init().track_id;
    }
    on->store(false);
    auto closing = peers.close();
    co_await std::move(closing);
  };
  ravik::testing::run_async(body(), 30s);
}

}  // namespace peer_test
}  // namespace ravik::rtc

namespace ravik::rtc {
namespace peer_test {

// The mid of each section of `sdp`, by the track id its msid names.
std::map<std::string, std::string> mids_by_track(const std::string& sdp) {
  // Walks the SDP line by line and files a section when the next one begins. The session part
  // before the first m= line has neither mid nor track and so leaves no entry.
  std::map<std::string, std::string> out;
  std::string mid, track;
  // Stores at the end of a section because the mid and msid lines may come in either order.
  // Clearing both keeps a section without an msid from inheriting the previous track.
  auto finish = [&] {
    if (!mid.empty() && !track.empty()) out[track] = mid;
    mid.clear();
    track.clear();
  };
  std::istringstream in(sdp);
  std::string line;
  while (std::getline(in, line)) {
    // SDP lines end in \r\n and getline removes just the \n; a leftover \r would spoil the mid and
    // the ends_with check.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("m=")) finish();
    if (line.starts_with("a=mid:")) mid = line.substr(6);
    // The track id may stand in an a=msid: line or in an a=ssrc: line with an msid attribute.
    const bool names = line.starts_with("a=msid:") || line.find(" msid:") != std::string::npos;
    for (const std::string id : {"t-camera", "t-screen"}) {
      // The space before the id makes it a whole word: "a=msid:s-1 t-camera" matches, a longer id
      // that merely ends in the same letters does not.
      if (names && line.ends_with(" " + id)) track = id;
    }
  }
  // No m= line follows the last section, so it has to be stored here.
  finish();
  return out;
}

// Two video sections of one payload type, and the stream of the second starts first: each
// track still reports the ids and the mid of the section its SSRC was signalled in, and carries
// only that stream.
TEST(PeerConnection, AStreamKeepsTheIdsAndMidOfTheSectionItsSsrcWasSignalledIn) {
  auto body = []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    testing::PeerPair peers;
    auto opened = peers.open(ex, ex);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().text());
    if (!opened) co_return;
    constexpr std::uint32_t kCameraSsrc = 0x0A0A0A0A, kScreenSsrc = 0x0B0B0B0B;
    auto camera = peers.a->add_track(camera_track(kCameraSsrc));
    auto screen = peers.a->add_track(
        {MediaKind::kVideo, "t-screen", "s-1", "screen", kScreenSsrc, {"video/VP8", 90000, 0, "", 96, {}}});
    EXPECT_TRUE(camera && screen);
    if (!camera || !screen) co_return;
    auto negotiating = peers.negotiate_all();
    auto negotiated = co_await std::move(negotiating);
    EXPECT_TRUE(negotiated) << (negotiated ? "" : negotiated.error().chain_text());
    // Taken from the sender's own description, so the mids expected on the far side come from what
    // was signalled, not from an assumed numbering.
    const auto mids = mids_by_track(peers.a->local_description()->sdp);
    EXPECT_EQ(mids.size(), 2u);
    if (mids.size() != 2) co_return;

    auto on = std::make_shared<std::atomic<bool>>(true);
    // The camera section was added first, but just the screen is written to for now. A receiver
    // that assigned streams by section order would announce "t-camera" here and fail below.
    asio::co_spawn(ex, testing::keep_writing(*screen, on, Bytes(300, 0x22), 33333us, 10ms), asio::detached);
    auto first = co_await testing::recv_within(peers.b_events->tracks.second, 10s);
    EXPECT_TRUE(first.has_value());
    // Started after the first track has been announced, which fixes the order of the two events.
    asio::co_spawn(ex, testing::keep_writing(*camera, on, Bytes(300, 0x11), 33333us, 10ms), asio::detached);
    auto second = co_await testing::recv_within(peers.b_events->tracks.second, 10s);
    EXPECT_TRUE(second.has_value());
    if (first && second) {
      EXPECT_EQ((*first)->track_id(), "t-screen");
      EXPECT_EQ((*second)->track_id(), "t-camera");
      const std::map<std::string, std::uint32_t> ssrcs = {{"t-camera", kCameraSsrc}, {"t-screen", kScreenSsrc}};
      for (const auto& track : {*first, *second}) {
        SCOPED_TRACE(track->track_id());
        EXPECT_TRUE(mids.contains(track->track_id()));
        // Skips a track with an unknown id, since at() would throw and hide the failed check
        // before it.
        if (!mids.contains(track->track_id())) continue;
        EXPECT_EQ(track->mid(), mids.at(track->track_id()));
        // Several packets per track, because a stream handed to the wrong track may not show in
        // the very first one.
        for (int i = 0; i < 5; ++i) {
          auto reading = track->read_rtp();
          auto packet = co_await with_timeout(std::move(reading), 3s);
          EXPECT_TRUE(packet && *packet);
          if (!packet || !*packet) break;
          EXPECT_EQ((*packet)->ssrc, ssrcs.at(track->track_id()));
        }
      }
    }
    on->store(false);
    auto closing = peers.close();
    co_await std::move(closing);
  };
  ravik::testing::run_async(body(), 30s);
}

}  // namespace peer_test
}  // namespace ravik::rtc

namespace ravik::rtc {
namespace peer_test {

TEST(PeerConnection, ATrackNobodyReadsKeepsABoundedQueueAndSaysItFellBehind) {
  auto body = []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    testing::PeerPair peers;
    // Set before open, which is where the connections are made.
    peers.b_queue_limit = 40;
    auto opened = peers.open(ex, ex);
    EXPECT_TRUE(opened);
    if (!opened) co_return;
    auto camera = peers.a->add_track(camera_track(0x0D0D0D0D));
    EXPECT_TRUE(camera);
    auto negotiating = peers.negotiate_all();
    EXPECT_TRUE(co_await std::move(negotiating));
    auto on = std::make_shared<std::atomic<bool>>(true);
    // About three packets a frame, one frame a millisecond: far faster than nobody reads.
    asio::co_spawn(ex, testing::keep_writing(*camera, on, Bytes(2500, 0x42), 33333us, 1ms), asio::detached);
    auto track = co_await testing::recv_within(peers.b_events->tracks.second, 5s);
    EXPECT_TRUE(track.has_value());
    if (track) {
      std::size_t most = (*track)->queued();
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      // Three more than the present count, so the queue has to overflow again while it is being
      // watched and not just at the start.
      const auto target = (*track)->fell_behind_count() + 3;
      int looks = 0;
      // Needs both the three new overflows and 50 looks, so the highest length rests on enough
      // samples. The 10 s deadline ends the loop if overflows do not come, and the next check
      // fails.
      while (((*track)->fell_behind_count() < target || looks < 50) && std::chrono::steady_clock::now() < deadline) {
        most = std::max(most, (*track)->queued());
        ++looks;
        co_await sleep_for(1ms);
      }
      EXPECT_GE((*track)->fell_behind_count(), target);
      EXPECT_LE(most, 40u);
      // Without this an always empty queue would pass the upper bound too.
      EXPECT_GT(most, 0u);
      EXPECT_TRUE((*track)->take_fell_behind());
      EXPECT_FALSE((*track)->take_fell_behind()) << "the mark is taken once";
      // Reading goes on with what came after.
      auto reading = (*track)->read_rtp();
      auto packet = co_await with_timeout(std::move(reading), 2s);
      EXPECT_TRUE(packet && packet->has_value());
      // The limit still holds while the writer goes on after a read.
      EXPECT_LE((*track)->queued(), 40u);
    }
    on->store(false);
    auto closing = peers.close();
    co_await std::move(closing);
  };
  ravik::testing::run_async(body(), 30s);
}

}  // namespace peer_test
}  // namespace ravik::rtc
