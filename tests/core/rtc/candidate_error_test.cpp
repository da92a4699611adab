// ICE servers that gave no candidate are reported once gathering ends, and a mesh link prints
// each one.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include <string>
#include <vector>

#include "core/rtc/ice.h"
#include "core/rtc/mesh_peer.h"
#include "core/rtc/peer.h"
#include "core/rtc/rtc_support.h"
#include "support/run_async.h"

namespace ravik::rtc {
namespace candidate_error_test {

using namespace std::chrono_literals;

// Both candidates are of type host, so neither a STUN nor a TURN server has shown a result. The
// line with port 40123 stands first, and the checks below expect its address and port in each
// error.
constexpr const char* kHostOnly =
    "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "a=candidate:1 1 UDP 2015363327 127.0.0.1 40123 typ host\r\n"
    "a=candidate:2 1 UDP 2015363326 127.0.0.2 40124 typ host\r\n";
// Lines end in a bare \n here and in the relay text, while the host-only text uses \r\n, so the
// parser has to take both.
constexpr const char* kWithReflexive =
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\n"
    "a=candidate:1 1 UDP 2015363327 127.0.0.1 40123 typ host\n"
    "a=candidate:3 1 UDP 1679819007 127.0.0.9 50000 typ srflx raddr 127.0.0.1 rport 40123\n";
constexpr const char* kWithRelay =
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\n"
    "a=candidate:1 1 UDP 2015363327 127.0.0.1 40123 typ host\n"
    "a=candidate:4 1 UDP 8331263 127.0.0.7 50001 typ relay raddr 127.0.0.9 rport 50000\n";

// The cases hand SDP text straight to candidate_errors, without a connection or a socket. A srflx
// line clears the STUN server and a relay line clears the TURN server, but neither clears the
// other: with both servers and kWithRelay, the stun URL is still reported.
TEST(CandidateErrors, EachServerWithoutItsKindOfCandidateIsOneError) {
  const IceServer stun{{"stun:127.0.0.1:3478"}, "", ""};
  const IceServer turn{{"turn:127.0.0.1:3478?transport=udp"}, "u", "p"};
  struct Case {
    const char* what;
    const char* sdp;
    std::vector<IceServer> servers;
    std::vector<std::string> urls;
  };
  const Case cases[] = {
      {"no servers, no errors", kHostOnly, {}, {}},
      {"host candidates only: both servers failed", kHostOnly, {stun, turn},
       {"stun:127.0.0.1:3478", "turn:127.0.0.1:3478?transport=udp"}},
      {"a reflexive candidate answers for STUN", kWithReflexive, {stun, turn}, {"turn:127.0.0.1:3478?transport=udp"}},
      {"a relayed candidate answers for TURN", kWithRelay, {stun, turn}, {"stun:127.0.0.1:3478"}},
      {"the STUN server the connection was given is named, the first of its family", kHostOnly,
       {IceServer{{"stun:127.0.0.1:1"}, "", ""}, IceServer{{"stun:127.0.0.1:2"}, "", ""}}, {"stun:127.0.0.1:1"}},
      {"an IPv6 STUN server a v4 connection was not given is not named", kHostOnly,
       {IceServer{{"stun:[::1]:3478"}, "", ""}, IceServer{{"stun:127.0.0.1:2"}, "", ""}}, {"stun:127.0.0.1:2"}},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> v4{"127.0.0.1:0"};
    const auto errors = candidate_errors(c.sdp, c.servers, choose_stun_server(c.servers, v4).server);
    std::vector<std::string> urls;
    for (const auto& e : errors) {
      urls.push_back(e.url);
      EXPECT_EQ(e.address, "127.0.0.1") << c.what;  // the first host candidate
      EXPECT_EQ(e.port, 40123) << c.what;
      EXPECT_EQ(e.code, 701) << c.what;
      EXPECT_FALSE(e.text.empty()) << c.what;
    }
    // Compares order as well as content, so a server reported twice or out of order fails the
    // case.
    EXPECT_EQ(urls, c.urls) << c.what;
  }
}

TEST(CandidateErrors, AMeshLinkPrintsEachOne) {
  asio::io_context io;
  auto gathering = make_watch(false);
  auto connected = make_watch(false);
  auto lost = make_watch(false);
  auto payloads = make_channel<Bytes>();
  // The handler takes the sending ends; the receiving ends stay here, so the test can see whether
  // an error touched the lost state.
  MeshEventHandler handler(io.get_executor(), gathering.first, connected.first, lost.first,
                           std::move(payloads.first));
  ::testing::internal::CaptureStderr();
  handler.on_candidate_error({"127.0.0.1", 40123, "stun:127.0.0.1:3478", 701, "no answer"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[voice] ошибка ICE-кандидата: 127.0.0.1:40123 через stun:127.0.0.1:3478 — код 701 (no answer)\n");
  EXPECT_FALSE(lost.second.current()) << "only a line";
}

// Carries errors from the callback to the test coroutine through a channel, where they can be
// awaited with a time limit.
struct ErrorRecorder : testing::Recorder {
  std::pair<Sender<CandidateError>, Receiver<CandidateError>> errors = make_channel<CandidateError>();
  void on_candidate_error(const CandidateError& e) override { errors.first.send(e); }
};

TEST(CandidateErrors, AStunServerThatNeverAnswersIsReportedWhenGatheringEnds) {
  auto body = []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // A socket that takes the requests and never answers them.
    asio::ip::udp::socket silent(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Port 0 lets the system pick a free port, so the URL can be built only after the bind. The
    // socket has to stay open throughout: a closed port may answer with an ICMP error, and the
    // case would no longer be silence.
    const std::string url = "stun:127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    auto events = std::make_shared<ErrorRecorder>();
    PeerConfig config = testing::loopback_config(events);
    config.ice_servers = {IceServer{{url}, "", ""}};
    auto peer = PeerConnection::create(ex, std::move(config));
    EXPECT_TRUE(peer);
    // ASSERT macros use a plain return, which a coroutine does not allow, so failures are recorded
    // with EXPECT and left by co_return.
    if (!peer) co_return;
    auto track = (*peer)->add_track(
        {MediaKind::kAudio, "t-voice", "s-1", "voice", 0x1234, {"audio/opus", 48000, 2, "", 111, {}}});
    EXPECT_TRUE(track);
    auto offering = (*peer)->create_offer();
    auto offer = co_await std::move(offering);
    EXPECT_TRUE(offer);
    if (!offer) co_return;
    auto setting = (*peer)->set_local_description(*offer);
    EXPECT_TRUE(co_await std::move(setting));
    // The wait for the STUN server falls within gathering and is sat out here, so the one second
    // below covers just the error's way through the channel.
    auto gathered = testing::wait_true(events->gathered.second);
    co_await std::move(gathered);
    auto next = testing::recv_within(events->errors.second, 1s);
    auto error = co_await std::move(next);
    EXPECT_TRUE(error.has_value());
    if (error) {
      EXPECT_EQ(error->url, url);
      EXPECT_EQ(error->address, "127.0.0.1");
      EXPECT_NE(error->port, 0);
    }
    auto closing = (*peer)->close();
    (void)co_await std::move(closing);
  };
  ravik::testing::run_async(body(), 20s);
}

}  // namespace candidate_error_test
}  // namespace ravik::rtc
