/*
 * Joins sessions to a conversation's media room through a test node with its own SFU, and checks
 * both live media and the ways a join can fail. A join asks for a media token, then for the TURN
 * configuration, then gathers candidates and posts an offer; the failure tests count requests to
 * show at which step it stopped. The media tests run as one coroutine on the fixture's sessions,
 * with detached senders that share a stop flag. That flag must be cleared before the coroutine
 * ends, or the senders keep running.
 */
#include "core/session/media_join.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/rtc/rtc_support.h"
#include "i18n/i18n.h"
#include "session_support.h"
#include "testnode/node_sfu.h"

namespace ravik::session::testing {
namespace media_join_test {

using ravik::testing::run_async;
using ravik::testing::TempDir;

// The inactivity limit given to each join here. It is short so that the silence test ends in
// seconds, and that test derives its waits and bounds from it.
constexpr auto kSilenceLimit = 1500ms;

// Options for a join that stays on this machine: the resolver address is loopback and the watchdog
// limit is the short one above.
MediaJoinOptions loopback_join() {
  MediaJoinOptions options;
  options.sfu.ice.public_resolver = "127.0.0.1";
  options.sfu.inactivity_limit = kSilenceLimit;
  return options;
}

// Sends distinct frames on a track until the flag is cleared, 10 ms apart.
asio::awaitable<void> keep_sending(std::shared_ptr<rtc::SampleTrack> track, std::shared_ptr<std::atomic<bool>> on,
                                   std::uint8_t tag, std::chrono::microseconds duration) {
  // Bytes 1 and 2 carry the frame number, low byte first, so frame 258 has 2 and 1 there. Numbers
  // repeat after 65536 frames, far beyond the length of these tests. The track and the flag are
  // shared pointers because this loop runs detached and can outlive the scope that started it.
  for (std::uint32_t i = 0; on->load(); ++i) {
    Bytes frame(60, tag);
    frame[1] = static_cast<std::uint8_t>(i);
    frame[2] = static_cast<std::uint8_t>(i >> 8);
    (void)track->write_sample(frame, duration);
    // The real pace is 10 ms whatever `duration` says; that value is just handed to the track with
    // each frame.
    co_await sleep_for(10ms);
  }
}

// Compares the size and the two end bytes only, because bytes 1 and 2 hold the frame number and
// differ from frame to frame.
bool is_frame_of(const Bytes& payload, std::uint8_t tag) {
  return payload.size() == 60 && payload[0] == tag && payload[59] == tag;
}

// Waits until `done()` holds, looking every few milliseconds; false when `limit` passes first.
template <class Pred>
asio::awaitable<bool> eventually(Pred done, Duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so one that already holds returns true without
  // sleeping, and one that comes true during the last sleep still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await sleep_for(5ms);
  }
  co_return true;
}

// An error means that the join failed, while a value holding an empty optional means that the node
// has no media server. Callers have to test both layers.
AsyncResult<std::optional<rtc::SfuConnection>> join(SessionPtr s, common::Uuid room) {
  auto joining = media_join(std::move(s), room, loopback_join());
  co_return co_await std::move(joining);
}

class MediaJoinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_ = connect("alice");
    bob_ = connect("bob");
    conv_ = random_conversation_id();
    // Both users must be in the conversation before a test joins, because its id doubles as the
    // room id.
    must(start_direct(alice_, bob_, conv_));
  }
  SessionPtr connect(const std::string& user) {
    return must(connect_profile(exec_.blocking(), node_.address(), user, dir_.path() / user, random_identity(), false));
  }

  // Members are destroyed in reverse order, so the sessions go before the directory, the node and
  // the executor they use. Keep the sessions declared last.
  Executor exec_{1, 2};
  testnode::TestNode node_;
  TempDir dir_;
  SessionPtr alice_;
  SessionPtr bob_;
  common::Uuid conv_;
};

TEST_F(MediaJoinTest, TwoSessionsHearEachOtherAndALaterCameraArrivesThroughRenegotiation) {
  // The lambda captures nothing and takes everything as parameters, which are copied into the
  // coroutine frame. Captures would live in the lambda object and not in the frame.
  auto body = [](SessionPtr alice, SessionPtr bob, common::Uuid room, testnode::TestNode* node) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = co_await join(alice, room);
    auto b = co_await join(bob, room);
    EXPECT_TRUE(a && *a) << (a ? "" : a.error().chain_text());
    EXPECT_TRUE(b && *b) << (b ? "" : b.error().chain_text());
    // ASSERT macros use a plain return, which a coroutine does not allow, so failed preconditions
    // are recorded with EXPECT and followed by co_return.
    if (!a || !*a || !b || !*b) co_return;
    EXPECT_EQ(testnode::sfu_participants(*node, room.to_string()), (std::vector<std::string>{"alice", "bob"}));
    // One flag stops the two audio senders and the camera sender started later.
    auto on = std::make_shared<std::atomic<bool>>(true);
    asio::co_spawn(ex, keep_sending((*a)->audio_track, on, 0xA1, 20000us), asio::detached);
    asio::co_spawn(ex, keep_sending((*b)->audio_track, on, 0xB2, 20000us), asio::detached);

    // Only audio is being sent so far, so the first track each side receives must be the other's
    // microphone.
    auto bob_hears = co_await rtc::testing::recv_within(*(*b)->shared->tracks, 10s);
    auto alice_hears = co_await rtc::testing::recv_within(*(*a)->shared->tracks, 10s);
    EXPECT_TRUE(bob_hears && alice_hears);
    if (bob_hears && alice_hears) {
      EXPECT_EQ(bob_hears->sender, alice->user_id);
      EXPECT_EQ(alice_hears->sender, bob->user_id);
      EXPECT_EQ(bob_hears->kind, rtc::MediaKind::kAudio);
      // Sealed frames are opaque: what arrives is what was sent, byte for byte.
      for (int i = 0; i < 10; ++i) {
        auto reading = bob_hears->track->read_rtp();
        // Each read has its own limit, so a stalled stream ends the loop after 3 s and does not
        // use up the whole test's time.
        auto packet = co_await with_timeout(std::move(reading), 3s);
        EXPECT_TRUE(packet && *packet);
        if (!packet || !*packet) break;
        EXPECT_EQ((*packet)->payload_type, 111);
        EXPECT_TRUE(is_frame_of((*packet)->payload, 0xA1));
      }
    }
    // Read before the camera starts. A higher count at the end shows that the SFU sent bob a new
    // offer to bring in the extra track.
    const auto offers_before = testnode::sfu_offers_sent(*node, "bob");
    // The camera track has existed since the join; bob is told of it once frames flow.
    asio::co_spawn(ex, keep_sending((*a)->camera_track, on, 0xC3, 33333us), asio::detached);
    auto camera = co_await rtc::testing::recv_within(*(*b)->shared->tracks, 10s);
    EXPECT_TRUE(camera.has_value());
    if (camera) {
      EXPECT_EQ(camera->sender, alice->user_id);
      EXPECT_EQ(camera->kind, rtc::MediaKind::kVideo);
      EXPECT_EQ(camera->video, rtc::VideoKind::kCamera);
      EXPECT_EQ(camera->track->track_id(), alice->user_id.to_string() + "-camera");
      auto reading = camera->track->read_rtp();
      auto packet = co_await with_timeout(std::move(reading), 3s);
      EXPECT_TRUE(packet && *packet);
      if (packet && *packet) {
        const auto& payload = (*packet)->payload;
        // One descriptor byte plus the 60-byte frame gives 61, so the frame check skips the first
        // byte.
        EXPECT_EQ(payload.size(), 61u);
        EXPECT_EQ(payload[0], 0x10) << "a VP8 descriptor with S set, then the frame";
        EXPECT_TRUE(is_frame_of(Bytes(payload.begin() + 1, payload.end()), 0xC3));
      }
    }
    EXPECT_GT(testnode::sfu_offers_sent(*node, "bob"), offers_before);
    // Stops the senders before the connections they write to are taken down.
    on->store(false);
    auto leaving_a = rtc::sfu_leave(**a);
    co_await std::move(leaving_a);
    auto leaving_b = rtc::sfu_leave(**b);
    co_await std::move(leaving_b);
    // Polled because the message may reach the node after sfu_leave has returned. Leave has to be
    // the last thing alice said, not merely one of her messages.
    auto said_leave = [node] {
      auto said = testnode::sfu_signal_messages(*node, "alice");
      return !said.empty() && said.back() == R"({"type":"leave"})";
    };
    EXPECT_TRUE(co_await eventually(said_leave, 5s));
  };
  run_async(body(alice_, bob_, conv_, &node_), 60s);
}

}  // namespace media_join_test
}  // namespace ravik::session::testing

namespace ravik::session::testing {
namespace media_join_test {

TEST_F(MediaJoinTest, NodeWithoutMediaServerGivesNoneWithoutAskingForTurn) {
  testnode::set_media_server(node_, false);
  // Having no media server is not a failure: must() accepts the result and the optional inside is
  // empty. The token request is what reveals it, hence one token request and none for TURN.
  auto joined = must(join(alice_, conv_));
  EXPECT_FALSE(joined.has_value());
  EXPECT_EQ(count_requests(node_, "GET", "/v1/voice/turn_config"), 0u);
  EXPECT_EQ(count_requests(node_, "POST", "/v1/conversations/" + conv_.to_string() + "/media_token"), 1u);
}

TEST_F(MediaJoinTest, RefusedJoinNamesStatusAndTheServersErrorText) {
  // The text after the colon comes from a JSON "error" string. An HTML body and a numeric "error"
  // both leave it empty, so those expected texts end right after the colon and space.
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {403, R"({"error":"room is full"})", "the node's media server did not let you into the room (403 Forbidden): room is full"},
      {502, "<html><body>Bad Gateway</body></html>", "the node's media server did not let you into the room (502 Bad Gateway): "},
      {499, R"({"error":7})", "the node's media server did not let you into the room (499 <unknown status code>): "},
  };
  // The expected texts are in English, so the language is switched for the loop.
  i18n::set_language("en");
  for (const auto& c : cases) {
    // Queues exactly one refusal per case, so nothing is left over to answer the next one.
    testnode::answer_next_joins(node_, 1, c.status, c.body);
    auto joined = run_async(join(alice_, conv_), 30s);
    EXPECT_FALSE(joined.has_value()) << c.status;
    if (!joined) {
      EXPECT_EQ(joined.error().text(), c.want);
    }
  }
  // Puts the language back for later tests. The loop uses EXPECT and not ASSERT, so this line is
  // reached even after a mismatch.
  i18n::set_language("ru");
}

TEST_F(MediaJoinTest, FarSideGoingSilentSetsConnectionLostWithinTheWatchdogBound) {
  auto body = [](SessionPtr alice, common::Uuid room, testnode::TestNode* node) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = co_await join(alice, room);
    EXPECT_TRUE(a && *a);
    if (!a || !*a) co_return;
    auto on = std::make_shared<std::atomic<bool>>(true);
    asio::co_spawn(ex, keep_sending((*a)->audio_track, on, 0xA1, 20000us), asio::detached);
    // The watchdog counts from the SFU's first packet (its reports on our stream), however long
    // the connection takes to come up on a busy machine.
    auto peer = (*a)->peer;
    // quiet_for has no value until a first packet has come in, so this waits for the moment the
    // watchdog has something to count from.
    auto heard_from = [peer] { return peer->quiet_for().has_value(); };
    auto hearing = eventually(heard_from, 20s);
    EXPECT_TRUE(co_await std::move(hearing));
    // While the SFU talks, the connection stays up longer than the watchdog's limit.
    const auto heard = std::chrono::steady_clock::now();
    // Twice the limit is 3 s. A watchdog that ignored incoming packets would have fired by then,
    // so the check after it shows that traffic keeps the connection up.
    auto long_enough = [heard] { return std::chrono::steady_clock::now() - heard > 2 * kSilenceLimit; };
    auto talking = eventually(long_enough, 10s);
    EXPECT_TRUE(co_await std::move(talking));
    EXPECT_FALSE((*a)->connection_lost.current());
    testnode::drop_sfu_media(*node, "alice", true);
    const auto dropped = std::chrono::steady_clock::now();
    // Called at once with the receiver as a parameter, so the frame holds its own copy and does
    // not depend on the temporary lambda. The wait may time out; the check of `current()` below
    // decides the result.
    auto lost = [](rtc::WatchReceiver<bool> w) -> asio::awaitable<bool> {
      auto waiting = rtc::sfu_wait_ready(std::move(w));
      co_await std::move(waiting);
      co_return true;
    }((*a)->connection_lost);
    (void)co_await with_timeout(std::move(lost), 5s);
    EXPECT_TRUE((*a)->connection_lost.current());
    // The limit, one watchdog step (a quarter of it) and room for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - dropped, kSilenceLimit + kSilenceLimit / 4 + 1500ms);
    on->store(false);
    auto closing = rtc::close_peer((*a)->peer);
    (void)co_await std::move(closing);
  };
  run_async(body(alice_, conv_, &node_), 30s);
}

}  // namespace media_join_test
}  // namespace ravik::session::testing

namespace ravik::session::testing {
namespace media_join_test {

TEST_F(MediaJoinTest, TokenRefusedTwiceAfterReloginReturnsTheSecondFailure) {
  // Two refusals cover the first request and the one after the new login. The count of 2 below
  // shows that there is no third try, and with no token the join never gets as far as TURN.
  node_.refuse_next_tokens(2);
  auto joined = run_async(join(alice_, conv_), 30s);
  ASSERT_FALSE(joined.has_value());
  EXPECT_NE(joined.error().chain_text().find("401"), std::string::npos) << joined.error().chain_text();
  EXPECT_EQ(count_requests(node_, "POST", "/v1/conversations/" + conv_.to_string() + "/media_token"), 2u);
  EXPECT_EQ(count_requests(node_, "GET", "/v1/voice/turn_config"), 0u);
}

}  // namespace media_join_test
}  // namespace ravik::session::testing

namespace ravik::session::testing {
namespace media_join_test {

TEST_F(MediaJoinTest, GatheringThatDoesNotFinishPostsTheOfferAfterTheLimitWithTheCandidatesFoundSoFar) {
  // STUN and TURN on a loopback port that takes requests and never answers: gathering waits
  // for them far longer than the join may.
  asio::io_context io;
  // Port 0 lets the system pick a free one. The socket must stay open and unread until the run
  // ends: with the port closed, requests could be refused at once and gathering would finish
  // early.
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string at = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  testnode::serve_turn_config(node_, {{"stun:" + at}, "turn:" + at + "?transport=udp", "user", "secret"});
  auto body = [](SessionPtr alice, common::Uuid room, testnode::TestNode* node) -> asio::awaitable<void> {
    auto options = loopback_join();
    // Far shorter than the servers' silence, so it is this limit that ends the wait for
    // candidates.
    options.gathering_limit = 300ms;
    auto joining = media_join(alice, room, options);
    auto a = co_await std::move(joining);
    EXPECT_TRUE(a && *a) << (a ? "" : a.error().chain_text());
    const auto offers = testnode::sfu_join_offers(*node, "alice");
    EXPECT_EQ(offers.size(), 1u);
    if (offers.size() == 1) {
      // The offer must carry the loopback candidate already found, but no end-of-candidates line,
      // since that would claim that gathering had finished.
      EXPECT_NE(offers[0].find("a=candidate:"), std::string::npos) << offers[0];
      EXPECT_NE(offers[0].find(" 127.0.0.1 "), std::string::npos) << offers[0];
      EXPECT_EQ(offers[0].find("a=end-of-candidates"), std::string::npos) << offers[0];
    }
    if (a && *a) {
      auto closing = rtc::close_peer((*a)->peer);
      (void)co_await std::move(closing);
    }
  };
  run_async(body(alice_, conv_, &node_), 30s);
  EXPECT_EQ(count_requests(node_, "GET", "/v1/voice/turn_config"), 1u);
}

TEST_F(MediaJoinTest, JoinPathWithoutLeadingSlashIsAppendedAsItIs) {
  // With no slash between them, the port and the path run together into something that is not a
  // number.
  testnode::set_sfu_join_path(node_, "sfu/join");
  i18n::set_language("en");
  auto joined = run_async(join(alice_, conv_), 30s);
  // Restored before the first ASSERT, which would leave the test early on failure and keep English
  // for the tests after it.
  i18n::set_language("ru");
  // The address is the node's address run into the path ("...:<port>sfu/join"), which names
  // no port, so no join reaches the server.
  ASSERT_FALSE(joined.has_value());
  // "did not let you" is the wording for a server's refusal. Its absence, with no offers and no
  // participants, shows that the join failed before it reached the server.
  EXPECT_EQ(joined.error().chain_text().find("did not let you"), std::string::npos) << joined.error().chain_text();
  EXPECT_EQ(testnode::sfu_join_offers(node_, "alice").size(), 0u);
  EXPECT_TRUE(testnode::sfu_participants(node_, conv_.to_string()).empty());
}

}  // namespace media_join_test
}  // namespace ravik::session::testing
