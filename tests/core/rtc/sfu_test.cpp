/*
 * Tests the client's side of an SFU connection: the SDP it offers, how it treats messages on the
 * signal channel, how it leaves, and the text functions that read or reorder SDP. Tests that need
 * a connection run as a coroutine under run_async with a time limit, and in the renegotiation test
 * a loopback PeerConnection plays the server. Inside these coroutines a failed precondition is an
 * EXPECT followed by co_return, because GoogleTest's fatal ASSERT macros use a plain return, which
 * a coroutine may not contain. The remaining tests call their functions directly on literals.
 */
#include "core/rtc/sfu.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "core/rtc/rtc_support.h"
#include "support/run_async.h"

namespace ravik::rtc {
namespace sfu_test {

using namespace std::chrono_literals;

SfuOptions loopback_options() {
  SfuOptions options;
  options.ice.public_resolver = "127.0.0.1";
  return options;
}

// Splits at line feeds and drops one trailing carriage return, so CRLF and bare LF text give the
// same lines. Empty lines are kept: "a\r\n\r\nb" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& sdp) {
  std::vector<std::string> out;
  std::istringstream in(sdp);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// The attribute lines of each media section, by its m= line.
std::vector<std::pair<std::string, std::vector<std::string>>> sections_of(const std::string& sdp) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& line : lines_of(sdp)) {
    // Attributes ahead of the first m= line belong to the session and are dropped, since no
    // section exists yet to hold them. Other lines, such as c=, are skipped everywhere.
    if (line.starts_with("m=")) {
      out.push_back({line, {}});
    } else if (!out.empty() && line.starts_with("a=")) {
      out.back().second.push_back(line);
    }
  }
  return out;
}

// No server takes part: the client's own offer is set as its local description, and the finished
// SDP is compared with fixed lists. Whole lists are compared, so an additional codec, feedback or
// extension line fails the test just as a missing one does.
TEST(ConnectSfu, OffersExactlyTheTwoCodecsWithTheirFeedbackAndExtensions) {
  auto body = []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto connecting = connect_sfu(ex, std::nullopt, std::string("127.0.0.1"), std::nullopt, loopback_options());
    auto sfu = co_await std::move(connecting);
    EXPECT_TRUE(sfu) << (sfu ? "" : sfu.error().chain_text());
    if (!sfu) co_return;
    // No MediaKey was passed to connect_sfu, so there is no key ring. The renegotiation test
    // passes one and expects the opposite.
    EXPECT_EQ(sfu->shared->key_ring, nullptr);
    EXPECT_EQ(sfu->audio_payload_type, 111);
    EXPECT_EQ(sfu->camera_payload_type, 96);
    // Camera and screen share payload type 96, so the checks below tell them apart by SSRC and
    // msid.
    EXPECT_EQ(sfu->screen_payload_type, 96);
    auto offering = sfu->peer->create_offer();
    auto offer = co_await std::move(offering);
    EXPECT_TRUE(offer);
    auto setting = sfu->peer->set_local_description(*offer);
    EXPECT_TRUE(co_await std::move(setting));
    auto ready = sfu_wait_ready(sfu->gathering_done);
    co_await std::move(ready);
    // Taken after the wait for gathering, because the candidate lines checked further down must
    // already be in the text.
    const std::string sdp = sfu->peer->local_description()->sdp;

    const auto sections = sections_of(sdp);
    EXPECT_EQ(sections.size(), 4u) << sdp;
    // EXPECT only records a failure and carries on, so this return guards the fixed indexes 0 to 3
    // used below.
    if (sections.size() != 4) co_return;
    // The space before the number makes it a whole field: a line ending in 1111 would not pass for
    // 111.
    EXPECT_TRUE(sections[0].first.starts_with("m=audio ") && sections[0].first.ends_with(" 111")) << sections[0].first;
    EXPECT_TRUE(sections[1].first.starts_with("m=video ") && sections[1].first.ends_with(" 96")) << sections[1].first;
    EXPECT_TRUE(sections[2].first.starts_with("m=video ") && sections[2].first.ends_with(" 96")) << sections[2].first;
    EXPECT_TRUE(sections[3].first.starts_with("m=application ")) << sections[3].first;

    auto codec_lines = [](const std::vector<std::string>& attrs) {
      std::vector<std::string> out;
      for (const auto& a : attrs) {
        if (a.starts_with("a=rtpmap:") || a.starts_with("a=fmtp:") || a.starts_with("a=rtcp-fb:") ||
            a.starts_with("a=extmap:")) {
          out.push_back(a);
        }
      }
      // Sorting makes the comparison independent of the order in the SDP. The expected lists must
      // therefore be in byte order too, where "nack" comes before "nack pli" as its prefix.
      std::sort(out.begin(), out.end());
      return out;
    };
    // The comparison is exact, including the capitals in OPUS. Audio expects only extension 4,
    // while both video sections expect 1 to 3 as well.
    const std::vector<std::string> audio = {
        "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
        "a=fmtp:111 minptime=10;useinbandfec=1",
        "a=rtcp-fb:111 transport-cc",
        "a=rtpmap:111 OPUS/48000/2",
    };
    const std::vector<std::string> video = {
        "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid",
        "a=extmap:2 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id",
        "a=extmap:3 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id",
        "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
        "a=rtcp-fb:96 nack",
        "a=rtcp-fb:96 nack pli",
        "a=rtcp-fb:96 transport-cc",
        "a=rtpmap:96 VP8/90000",
    };
    EXPECT_EQ(codec_lines(sections[0].second), audio) << sdp;
    EXPECT_EQ(codec_lines(sections[1].second), video) << sdp;
    EXPECT_EQ(codec_lines(sections[2].second), video) << sdp;

    // Our SSRCs are signalled, and each section names its track.
    const std::pair<std::uint32_t, const char*> tracks[] = {{sfu->audio_ssrc, "ravik-voice-track"},
                                                            {sfu->camera_ssrc, "ravik-camera-track"},
                                                            {sfu->screen_ssrc, "ravik-screen-track"}};
    // Relies on the track table having the same order as the sections: audio, camera, screen. The
    // application section at index 3 carries no track and is left out.
    for (std::size_t i = 0; i < 3; ++i) {
      const auto& attrs = sections[i].second;
      const std::string msid = std::string("a=msid:ravik-voice-stream ") + tracks[i].second;
      EXPECT_NE(std::find(attrs.begin(), attrs.end(), msid), attrs.end()) << sdp;
      // The trailing space ends the number, so SSRC 12 is not found in a line for SSRC 123.
      const std::string ssrc = "a=ssrc:" + std::to_string(tracks[i].first) + " ";
      EXPECT_TRUE(std::any_of(attrs.begin(), attrs.end(), [&](const std::string& a) { return a.starts_with(ssrc); }))
          << sdp;
    }
    const auto video_ids = local_video_track_ids(sdp);
    EXPECT_EQ(video_ids.size(), 2u) << sdp;
    // The map is ordered by mid as text, so this holds only while the camera's mid sorts before
    // the screen's.
    EXPECT_EQ(video_ids.begin()->second, "camera");
    EXPECT_EQ(std::next(video_ids.begin())->second, "screen");
    // Host candidates only on the pinned address.
    for (const auto& line : lines_of(sdp)) {
      // The spaces around the address match it as a whole field of the candidate line.
      if (line.starts_with("a=candidate:")) {
        EXPECT_NE(line.find(" 127.0.0.1 "), std::string::npos) << line;
      }
    }
    auto closing = close_peer(sfu->peer);
    EXPECT_TRUE(co_await std::move(closing));
  };
  ravik::testing::run_async(body(), 20s);
}

}  // namespace sfu_test
}  // namespace ravik::rtc

namespace ravik::rtc {
namespace sfu_test {

// Runs a whole session in one coroutine: join, unusable messages, a renegotiation started by the
// server, media on the new tracks, and leaving. Each stage needs the connection state left by the
// one before, so the order cannot be changed.
TEST(SfuRenegotiation, IgnoresOtherMessagesPrintsBadOffersAndAnswersGoodOnes) {
  auto body = []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto connecting = connect_sfu(ex, MediaKey{3, crypto::SecretBytes(Bytes(16, 7))}, std::string("127.0.0.1"), std::nullopt,
                                  loopback_options());
    auto sfu = co_await std::move(connecting);
    EXPECT_TRUE(sfu);
    if (!sfu) co_return;
    EXPECT_NE(sfu->shared->key_ring, nullptr);
    auto server_events = std::make_shared<testing::Recorder>();
    auto server = PeerConnection::create(ex, testing::loopback_config(server_events));
    EXPECT_TRUE(server);
    if (!server) co_return;
    // The client offers, as a join does; the stand-in server answers.
    auto client_events = std::make_shared<testing::Recorder>();
    // The same steps as testing::negotiate, written out because the client reports gathering
    // through its own gathering_done watch and not through a recorder.
    auto offering = sfu->peer->create_offer();
    auto offer = co_await std::move(offering);
    auto setting = sfu->peer->set_local_description(*offer);
    EXPECT_TRUE(co_await std::move(setting));
    auto ready = sfu_wait_ready(sfu->gathering_done);
    co_await std::move(ready);
    auto remote = (*server)->set_remote_description(*sfu->peer->local_description());
    EXPECT_TRUE(co_await std::move(remote));
    auto answering = (*server)->create_answer();
    auto answer = co_await std::move(answering);
    auto local = (*server)->set_local_description(*answer);
    EXPECT_TRUE(co_await std::move(local));
    auto server_ready = testing::wait_true(server_events->gathered.second);
    co_await std::move(server_ready);
    auto applying = sfu->peer->set_remote_description(*(*server)->local_description());
    EXPECT_TRUE(co_await std::move(applying));
    // Started only once the first answer is applied. From here on it runs beside the test and
    // answers the offers that arrive on the signal channel.
    asio::co_spawn(ex, sfu_renegotiation_task(sfu->signal_channel, sfu->peer), asio::detached);

    // The client created the channel, so the server learns of it through its recorder's
    // on_data_channel.
    auto channel = co_await testing::recv_within(server_events->channels.second, 5s);
    EXPECT_TRUE(channel.has_value());
    if (!channel) co_return;
    EXPECT_EQ((*channel)->label(), "signal");
    // The channel can be announced before it is open, so the test waits before sending.
    auto opening = (*channel)->wait_open(5s);
    EXPECT_TRUE(co_await std::move(opening));

    ::testing::internal::CaptureStderr();
    // The first text is not JSON, the second has another type and the third is an array: these
    // three must be ignored silently. The last two are offers whose sdp is a number or absent, and
    // they account for the two failure lines counted below.
    for (const char* junk : {"not json", R"({"type":"answer","sdp":"v=0"})", R"(["offer"])", R"({"type":"offer","sdp":5})",
                             R"({"type":"offer"})"}) {
      auto sending = (*channel)->send_text(junk);
      EXPECT_TRUE(co_await std::move(sending));
    }
    // A real renegotiation: the server adds a track and offers again.
    auto forwarded = (*server)->add_track({MediaKind::kAudio, "peer-voice", "peer", "peer", 0x01020304,
                                           {"audio/opus", 48000, 2, "", 111, {}}});
    // Its stream id "peer" is not a user id, so this track must not reach shared->tracks although
    // frames are written on it later.
    EXPECT_TRUE(forwarded);
    // And a screen of a participant named by a user id.
    const std::string sharer = "0b6c2f5e-2a4e-4d8e-9a51-8c7e1f0d3a21";
    // The ending "-screen" of the track id is what makes the kind kScreen, and the stream id is
    // what must come back as the sender.
    auto screen = (*server)->add_track({MediaKind::kVideo, sharer + "-screen", sharer, "screen", 0x05060708,
                                        {"video/VP8", 90000, 0, "", 96, {}}});
    EXPECT_TRUE(screen);
    auto reoffering = (*server)->create_offer();
    auto reoffer = co_await std::move(reoffering);
    auto resetting = (*server)->set_local_description(*reoffer);
    EXPECT_TRUE(co_await std::move(resetting));
    nlohmann::json message = {{"type", "offer"}, {"sdp", (*server)->local_description()->sdp}};
    auto sending = (*channel)->send_text(message.dump());
    EXPECT_TRUE(co_await std::move(sending));
    auto replying = (*channel)->recv();
    auto reply = co_await with_timeout(std::move(replying), 5s);
    // The capture ends only after the wait for the reply. The unusable messages were sent before
    // the good offer, so their lines are expected to be printed by now.
    const std::string printed = ::testing::internal::GetCapturedStderr();
    // Two layers are checked: the outer one is empty when the five seconds run out, the inner one
    // when the receive brought no message.
    EXPECT_TRUE(reply && *reply);
    if (reply && *reply) {
      // Checks the raw text as well as the parsed fields: sdp before type and no spaces, which is
      // how nlohmann::json dumps an object by default.
      EXPECT_TRUE((*reply)->starts_with(R"({"sdp":"v=0)")) << **reply;
      EXPECT_TRUE((*reply)->ends_with(R"(","type":"answer"})")) << **reply;
      auto j = nlohmann::json::parse(**reply);
      auto final_answer = (*server)->set_remote_description({SdpType::kAnswer, j["sdp"].get<std::string>()});
      EXPECT_TRUE(co_await std::move(final_answer));
    }
    // Only the track whose stream id is a user id reaches the media tasks, as a screen.
    auto on = std::make_shared<std::atomic<bool>>(true);
    if (forwarded && screen) {
      // Both writers repeat until the flag is cleared, so frames lost before the receiving side is
      // ready are followed by more.
      asio::co_spawn(ex, testing::keep_writing(*forwarded, on, Bytes(40, 1), 20000us, 10ms), asio::detached);
      asio::co_spawn(ex, testing::keep_writing(*screen, on, Bytes(400, 2), 33333us, 10ms), asio::detached);
      auto classified = co_await testing::recv_within(*sfu->shared->tracks, 5s);
      EXPECT_TRUE(classified.has_value());
      if (classified) {
        EXPECT_EQ(classified->sender.to_string(), sharer);
        EXPECT_EQ(classified->kind, MediaKind::kVideo);
        EXPECT_EQ(classified->video, VideoKind::kScreen);
      }
      // Looks without waiting, right after the screen has arrived: neither the forwarded audio nor
      // a second entry for the screen may be queued.
      EXPECT_FALSE(sfu->shared->tracks->try_recv().has_value());
    }
    // Both writers share this flag, and each ends after the sleep it is in, 10 ms here.
    on->store(false);
    // Two offers without a usable SDP text, each one line; everything else silent.
    std::size_t failures = 0;
    // The search resumes one byte after each hit. The searched text contains "[" only at its
    // start, so hits cannot overlap and each printed line counts once.
    for (std::size_t at = printed.find("[sfu] перенастройка не удалась: "); at != std::string::npos;
         at = printed.find("[sfu] перенастройка не удалась: ", at + 1)) {
      ++failures;
    }
    EXPECT_EQ(failures, 2u) << printed;

    auto leaving = sfu_leave(*sfu);
    co_await std::move(leaving);
    // The leave went out before the connection closed.
    auto said = (*channel)->recv();
    auto leave = co_await with_timeout(std::move(said), 5s);
    EXPECT_TRUE(leave && *leave && **leave == R"({"type":"leave"})");
    // sfu_leave closes the client's peer itself, so only the server is left for the test to close.
    EXPECT_EQ(sfu->peer->state(), PeerState::kClosed);
    auto closing = (*server)->close();
    (void)co_await std::move(closing);
  };
  ravik::testing::run_async(body(), 30s);
}

// The ending must match whole, with its hyphen and in lower case: "camera" lacks the hyphen,
// "-camer" is cut short and "x-Camera" has a capital.
TEST(SfuEvents, VideoKindFromTheTrackIdsEnding) {
  struct Case {
    std::string_view id;
    VideoKind want;
  };
  const Case cases[] = {{"6f1c-camera", VideoKind::kCamera}, {"6f1c-screen", VideoKind::kScreen},
                        {"-camer", VideoKind::kNone},        {"camera", VideoKind::kNone},
                        {"x-Camera", VideoKind::kNone},      {"", VideoKind::kNone}};
  for (const auto& c : cases) EXPECT_EQ(video_kind_of(c.id), c.want) << c.id;
}

TEST(SfuWaitReady, ReturnsAtOnceWhenTrueOrWhenTheSenderIsGone) {
  auto body = []() -> asio::awaitable<void> {
    auto [tx, rx] = make_watch(false);
    // The value is already true before the wait begins, so the function must look at the current
    // value and not only at later changes.
    tx.send(true);
    auto ready = sfu_wait_ready(rx);
    co_await std::move(ready);
    std::optional<WatchReceiver<bool>> orphan;
    {
      auto pair = make_watch(false);
      // Only the receiver is copied out. The sender dies with the block while the value is still
      // false, so the wait below can end only because the sender is gone.
      orphan.emplace(pair.second);
    }
    auto gone = sfu_wait_ready(*orphan);
    co_await std::move(gone);
    // A watch without receivers keeps its value.
    std::optional<WatchSender<bool>> lonely;
    {
      auto pair = make_watch(false);
      // The reverse case: the sender is copied out and the only receiver dies with the block.
      lonely.emplace(pair.first);
    }
    // With no receiver left, send must report false.
    EXPECT_FALSE(lonely->send(true));
  };
  ravik::testing::run_async(body(), 2s);
}

// The mid line moves up to just before the first other attribute of its own section, while c= and
// the order of the rest stay. In the first case msid, ssrc, mid becomes mid, msid, ssrc. A section
// without a mid is left as it is, and line endings are kept, as the cases with CRLF and LF show.
TEST(MidFirst, EachSectionsMidComesBeforeItsOtherAttributes) {
  struct Case {
    const char* what;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"the stack's order: msid, ssrc, then mid",
       "v=0\r\ns=-\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=msid:s t\r\na=ssrc:1 cname:x\r\n"
       "a=mid:video1\r\nm=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=setup:actpass\r\na=mid:application2\r\n",
       "v=0\r\ns=-\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:video1\r\na=msid:s t\r\n"
       "a=ssrc:1 cname:x\r\nm=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:application2\r\n"
       "a=setup:actpass\r\n"},
      {"already first, or no mid, or no other attribute: unchanged",
       "v=0\nm=audio 9 RTP/AVP 0\na=mid:0\na=sendrecv\nm=audio 9 RTP/AVP 0\na=sendrecv\nm=audio 9 RTP/AVP 0\n"
       "c=IN IP4 0.0.0.0\n",
       "v=0\nm=audio 9 RTP/AVP 0\na=mid:0\na=sendrecv\nm=audio 9 RTP/AVP 0\na=sendrecv\nm=audio 9 RTP/AVP 0\n"
       "c=IN IP4 0.0.0.0\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(mid_first(c.in), c.want) << c.what;
}

// The mid must be forgotten at each m= line. If it carried over, the screen msid in the second
// case would fall to mid 1 and replace "camera" there. In the third case the field after the track
// id is ignored, and the second msid line then turns camera into screen.
TEST(LocalVideoTrackIds, MapsOurVideoSectionsByMid) {
  struct Case {
    const char* what;
    std::string sdp;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"our two video sections; audio, foreign tracks and data are left out",
       "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=msid:ravik-voice-stream ravik-voice-track\r\n"
       "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=msid:ravik-voice-stream ravik-camera-track\r\n"
       "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:v2\r\na=msid:ravik-voice-stream ravik-screen-track\r\n"
       "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:3\r\na=msid:other other-track\r\n"
       "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:4\r\n",
       {{"1", "camera"}, {"v2", "screen"}}},
      {"an msid before its section's mid adds nothing, not even to the section before",
       "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=msid:s ravik-camera-track\r\n"
       "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=msid:s ravik-screen-track\r\na=mid:2\r\n",
       {{"1", "camera"}}},
      {"the track id is the second field alone, and a later line replaces the kind",
       "m=video 9 UDP/TLS/RTP/SAVPF 96\na=mid:7\na=msid:s ravik-camera-track extra\na=msid:s ravik-screen-track\n",
       {{"7", "screen"}}},
      {"one field, or our id as the stream id, names no track",
       "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=msid:ravik-camera-track\r\n"
       "a=msid:ravik-screen-track other\r\n",
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(local_video_track_ids(c.sdp), c.want) << c.what;
}

}  // namespace sfu_test
}  // namespace ravik::rtc

namespace ravik::rtc {
namespace sfu_test {

// Calls the handler's callbacks directly, so no connection or event loop is needed. In WebRTC a
// disconnected connection may recover by itself, which is why that state must leave the lost watch
// false, while failed sets it.
TEST(SfuEvents, DisconnectedIsPrintedButOnlyFailedOrClosedLoseTheConnection) {
  auto gathering = make_watch(false);
  auto lost = make_watch(false);
  auto tracks = make_channel<SfuRemoteTrack>();
  // The shared state takes over both ends of the track channel, so `tracks` is not used after this
  // line.
  auto shared = std::make_shared<SfuShared>(std::move(tracks.first), std::move(tracks.second));
  SfuEventHandler handler(gathering.first, lost.first, shared);
  ::testing::internal::CaptureStderr();
  handler.on_connection_state(PeerState::kConnected);
  handler.on_connection_state(PeerState::kDisconnected);
  EXPECT_FALSE(lost.second.current());
  handler.on_connection_state(PeerState::kFailed);
  // The text is compared whole, so each of the three states must print exactly one line, in call
  // order. The gathering calls come after the capture has ended, and their output is not checked.
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(lost.second.current());
  EXPECT_EQ(printed,
            "[sfu] состояние соединения: connected\n[sfu] состояние соединения: disconnected\n"
            "[sfu] состояние соединения: failed\n");
  // Gathering states short of complete leave the watch alone.
  handler.on_gathering_state(GatheringState::kGathering);
  EXPECT_FALSE(gathering.second.current());
  handler.on_gathering_state(GatheringState::kComplete);
  EXPECT_TRUE(gathering.second.current());
}

// No server takes part, so the channel has no partner. Closing it first puts sfu_leave in the
// position where its leave message cannot be sent.
TEST(SfuLeave, ClosesThePeerEvenWhenTheSignalChannelIsAlreadyClosed) {
  auto body = []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto connecting = connect_sfu(ex, std::nullopt, std::string("127.0.0.1"), std::nullopt, loopback_options());
    auto sfu = co_await std::move(connecting);
    EXPECT_TRUE(sfu) << (sfu ? "" : sfu.error().chain_text());
    if (!sfu) co_return;
    auto closing = sfu->signal_channel->close(1s);
    co_await std::move(closing);
    EXPECT_FALSE(sfu->signal_channel->is_open());
    // Must go on to close the peer although there is no open channel to send the leave on.
    auto leaving = sfu_leave(*sfu);
    co_await std::move(leaving);
    EXPECT_EQ(sfu->peer->state(), PeerState::kClosed);
    // Wraps the wait, which yields nothing, into one that yields true, so that the result of
    // with_timeout can be tested. The watch is a parameter and not a capture: a parameter lives in
    // the coroutine's frame, while a capture would die with this temporary lambda before the wait
    // is over.
    auto lost = [](WatchReceiver<bool> w) -> asio::awaitable<bool> {
      auto waiting = sfu_wait_ready(std::move(w));
      co_await std::move(waiting);
      co_return true;
    }(sfu->connection_lost);
    EXPECT_TRUE(co_await with_timeout(std::move(lost), 5s));
    // Checked separately because sfu_wait_ready also returns when the sender is gone. Only the
    // value shows that closing really reported the connection as lost.
    EXPECT_TRUE(sfu->connection_lost.current());
  };
  ravik::testing::run_async(body(), 20s);
}

}  // namespace sfu_test
}  // namespace ravik::rtc
