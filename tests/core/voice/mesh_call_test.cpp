/*
 * Drives the mesh call helpers directly: the table of links and its capacity, waits on a flag,
 * parsing of descriptions and TURN addresses, and the choice made when two invitations cross. The
 * first tests need no node: they fill a session's table by hand or run tables of cases through
 * plain functions. The fixture at the end adds a test node with two accounts in a direct
 * conversation, sends real invitations, and judges them by the link table, the log and the
 * messages stored on the node. Tests that compare error texts switch the language to English first
 * and back to Russian at the end.
 */
#include "core/voice/mesh_call.h"

#include <gtest/gtest.h>

#include "core/voice/mesh_room.h"
#include "i18n/i18n.h"
#include "room_support.h"

namespace ravik::voice::testing {
namespace mesh_call_test {

using ravik::testing::run_async;

// Names this machine as the public resolver, so that building a link does not depend on an outside
// host.
MeshOptions loopback_links() {
  MeshOptions options;
  options.peer.ice.public_resolver = "127.0.0.1";
  return options;
}

// A real peer that has not negotiated with anyone: enough to occupy a place in the table, yet
// never connected. A failed build is handed back to the caller as the error.
AsyncResult<MeshLink> built_link(asio::any_io_executor ex) {
  auto building = rtc::new_mesh_peer(ex, std::nullopt, loopback_links().peer);
  CO_TRY(auto link, co_await std::move(building));
  co_return std::make_shared<rtc::MeshPeer>(std::move(link));
}

// Polls a condition of the mesh until it holds; false when `limit` passes first.
template <class Holds>
asio::awaitable<bool> eventually(Holds holds, Duration limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    // The deadline is looked at only after the condition has failed, so a condition that came true
    // during the last sleep still counts as success.
    if (std::chrono::steady_clock::now() > until) co_return false;
    // Suspends instead of blocking, which lets the mesh's own tasks run on the same executor
    // between two checks.
    co_await sleep_for(20ms);
  }
  co_return true;
}

// A call holds four participants, this side included, so the table is full at three links. The
// limit applies to new peers only: one that already has a link adds nothing to the count.
TEST(MeshCall, ThreeLinksToOthersRefuseAFourthButLetALinkedPeerRenegotiate) {
  i18n::set_language("en");
  auto body = []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto mesh = new_mesh_session(ex, crypto::random_uuid_v4(), crypto::random_uuid_v4(), crypto::random_uuid_v4(),
                                 std::nullopt, std::nullopt, nullptr, loopback_links());
    std::vector<UserId> peers;
    for (int i = 0; i < 3; ++i) {
      const UserId peer = crypto::random_uuid_v4();
      // Asked before each insertion, with 0, 1 and 2 links in the table; all three must be
      // allowed.
      EXPECT_TRUE(check_capacity(*mesh, peer)) << "link " << i;
      auto building = built_link(ex);
      auto link = co_await std::move(building);
      EXPECT_TRUE(link) << (link ? "" : link.error().chain_text());
      if (!link) co_return;
      // Taken after the last co_await of the round and released at its end, so the coroutine is
      // never suspended while holding the mutex.
      std::lock_guard lock(mesh->links->mu);
      mesh->links->links[peer] = *link;
      peers.push_back(peer);
    }
    auto refused = check_capacity(*mesh, crypto::random_uuid_v4());
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().text(), "a group call can't exceed 4 participants (links now: 3)");
    }
    EXPECT_TRUE(check_capacity(*mesh, peers[1]));
    EXPECT_TRUE(has_link(*mesh, peers[0]));
    EXPECT_FALSE(link_connected(*mesh, peers[0])) << "never negotiated";
    for (const auto& peer : peers) {
      // Taking the link out of the table hands it over, and the peer is then closed through that
      // last handle.
      auto link = remove_link(*mesh, peer);
      auto closing = rtc::close_peer(link->peer);
      (void)co_await std::move(closing);
    }
    EXPECT_FALSE(has_link(*mesh, peers[0]));
  };
  run_async(body(), 30s);
  i18n::set_language("ru");
}

TEST(MeshCall, WaitForEndsOnTheFlagOrItsSetterGoingAndOtherwiseAtItsLimit) {
  i18n::set_language("en");
  auto body = []() -> asio::awaitable<void> {
    auto [set_tx, set_rx] = rtc::make_watch(false);
    auto waiting = wait_for(5s, set_rx);
    set_tx.send(true);
    EXPECT_TRUE(co_await std::move(waiting));

    // The setter stays in scope unused, so this wait can end neither by the flag nor by the setter
    // going, only by its limit.
    auto [never_tx, never_rx] = rtc::make_watch(false);
    const auto started = std::chrono::steady_clock::now();
    auto timing_out = wait_for(60ms, never_rx);
    auto timed_out = co_await std::move(timing_out);
    EXPECT_FALSE(timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 60ms);
    if (!timed_out) {
      // The text gives the limit in whole seconds, so 60 ms reads as 0s.
      EXPECT_EQ(timed_out.error().text(), "the event did not happen within 0s");
    }
    // Declared outside the block so that the receiver outlives its setter, which is destroyed at
    // the closing brace.
    std::optional<rtc::WatchReceiver<bool>> orphan;
    {
      auto [gone_tx, gone_rx] = rtc::make_watch(false);
      orphan.emplace(gone_rx);
    }
    // The limit is longer than the 10s given to the whole test, so running into it cannot pass for
    // success.
    auto orphaned = wait_for(15s, *orphan);
    EXPECT_TRUE(co_await std::move(orphaned)) << "a flag whose setter is gone ends the wait";
  };
  run_async(body(), 10s);
  i18n::set_language("ru");
}

// The assumed type serves raw SDP only. Each JSON case passes an assumed type unlike the expected
// one, which shows that the stated type wins and that an unknown or absent type is refused, not
// replaced by the assumption.
TEST(MeshCall, SignalDescriptionsAreJsonOrRawSdp) {
  struct Case {
    std::string_view text;
    rtc::SdpType assumed;
    std::optional<rtc::SdpType> type;
    std::string sdp;
  };
  const Case cases[] = {
      {"v=0\r\n", rtc::SdpType::kAnswer, rtc::SdpType::kAnswer, "v=0\r\n"},
      {R"({"type":"offer","sdp":"v=0"})", rtc::SdpType::kAnswer, rtc::SdpType::kOffer, "v=0"},
      {R"({"type":"answer","sdp":"v=1"})", rtc::SdpType::kOffer, rtc::SdpType::kAnswer, "v=1"},
      {R"({"type":"pranswer","sdp":"v=0"})", rtc::SdpType::kOffer, std::nullopt, ""},
      {R"({"sdp":"v=0"})", rtc::SdpType::kOffer, std::nullopt, ""},
      {"{not json", rtc::SdpType::kOffer, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto d = rtc::signal_description(c.text, c.assumed);
    EXPECT_EQ(d.has_value(), c.type.has_value()) << c.text;
    if (d && c.type) {
      EXPECT_EQ(d->type, *c.type) << c.text;
      EXPECT_EQ(d->sdp, c.sdp) << c.text;
    }
  }
}

// The host runs from the first colon to the next colon or question mark. No configuration, no
// colon, or nothing between two colons (turn::3478) gives no host.
TEST(MeshCall, TurnHostIsTheUrlsHostPart) {
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"turn:turn.example.org:3478?transport=udp", "turn.example.org"},
      {"turn:relay.example.org?transport=tcp", "relay.example.org"},
      {"turn:10.1.2.3", "10.1.2.3"},
      {"turn-without-colon", std::nullopt},
      {"turn::3478", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<wire::TurnConfig> config;
    if (c.url) config = wire::TurnConfig{{}, *c.url, "user", "secret"};
    EXPECT_EQ(rtc::turn_host(config), c.host) << c.url.value_or("(none)");
  }
}

TEST(MeshRoom, CrossingInvitationsAreSettledByTheSmallerId) {
  // Both ids are zero but for the first byte, which alone decides their order.
  UserId low{};
  UserId high{};
  low.bytes[0] = 0x01;
  high.bytes[0] = 0x02;
  struct Case {
    bool own_is_low;
    bool has_link;
    bool connected;
    std::string_view sdp;
    InviteAction want;
  };
  const Case cases[] = {
      {true, false, false, "m=audio", InviteAction::kAnswer},
      {false, false, false, "m=audio", InviteAction::kAnswer},
      // Both invited at once: the smaller id keeps its own invitation, the greater answers.
      {true, true, false, "m=audio", InviteAction::kIgnore},
      {false, true, false, "m=audio", InviteAction::kReplace},
      // A connected link is renegotiated, unless the offer brings video.
      {true, true, true, "m=audio", InviteAction::kReplace},
      {false, true, true, "m=audio\r\nm=video", InviteAction::kIgnore},
  };
  for (const auto& c : cases) {
    const UserId& own = c.own_is_low ? low : high;
    const UserId& from = c.own_is_low ? high : low;
    EXPECT_EQ(invite_action(own, from, c.has_link, c.connected, c.sdp), c.want)
        << c.own_is_low << c.has_link << c.connected << c.sdp;
  }
  // Only a strictly smaller own id may ignore a crossing invitation, so a tie falls to replacing.
  EXPECT_EQ(invite_action(low, low, true, false, ""), InviteAction::kReplace) << "equal ids count as greater";
}

// An account of the node without a media server, alone in a conversation.
class MeshLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testnode::set_media_server(node_, false);
    alice_ = session::testing::connect_account(exec_.blocking(), node_, dir_.path(), "alice");
    bob_ = session::testing::connect_account(exec_.blocking(), node_, dir_.path(), "bob");
    conv_ = session::testing::random_conversation_id();
    session::testing::must(session::testing::start_direct(alice_, bob_, conv_));
  }
  // Compared before and after an invitation, since setting up the conversation may have stored
  // messages already.
  std::size_t messages() const { return node_.messages_of(conv_.to_string()).size(); }

  // Members are destroyed in reverse order, so the sessions are released before the directory,
  // node and executor they were made with.
  Executor exec_{1, 2};
  testnode::TestNode node_;
  ravik::testing::TempDir dir_;
  SessionPtr alice_;
  SessionPtr bob_;
  common::Uuid conv_;
};

TEST_F(MeshLinkTest, AnInvitationWhoseGatheringRunsOutSendsNothingAndKeepsNoLink) {
  i18n::set_language("en");
  const std::size_t before = messages();
  // The values come in as parameters, which the coroutine copies into its own frame and keeps
  // across suspensions.
  auto body = [](SessionPtr alice, common::Uuid conv, UserId peer) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    MeshOptions options = loopback_links();
    // Too short for gathering to finish, which makes the invitation fail before there is a
    // description to send.
    options.gathering_limit = 1ms;
    auto mesh = new_mesh_session(ex, crypto::call_uuid(conv.bytes), conv, alice->user_id, std::nullopt,
                                 std::nullopt, alice, options);
    ::testing::internal::CaptureStderr();
    auto inviting = invite_peer(mesh, peer);
    co_await std::move(inviting);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    // invite_peer returns no error here, so the log is where the failure shows. The line's opening
    // is Russian whatever the language; only the reason follows the setting.
    EXPECT_NE(lines.find("[room] не смог пригласить " + peer.to_string() + ": the event did not happen within 0s"),
              std::string::npos)
        << lines;
    EXPECT_FALSE(has_link(*mesh, peer));
  };
  run_async(body(alice_, conv_, bob_->user_id), 30s);
  EXPECT_EQ(messages(), before) << "no Invite went out";
  i18n::set_language("ru");
}

// Bob has an account but no room, so nothing answers the Invite. The link must exist once the
// invitation is out and vanish by itself when the connect limit passes.
TEST_F(MeshLinkTest, AnInvitationNeverAnsweredIsGivenUpAtTheConnectLimit) {
  const std::size_t before = messages();
  auto body = [](SessionPtr alice, common::Uuid conv, UserId peer) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    MeshOptions options = loopback_links();
    options.connect_limit = 1500ms;
    auto mesh = new_mesh_session(ex, crypto::call_uuid(conv.bytes), conv, alice->user_id, std::nullopt,
                                 std::nullopt, alice, options);
    // Read before inviting, so the measured time includes the set-up and cannot fall below the
    // limit unless the link was dropped early.
    const auto invited_at = std::chrono::steady_clock::now();
    auto inviting = invite_peer(mesh, peer);
    co_await std::move(inviting);
    EXPECT_TRUE(has_link(*mesh, peer));
    EXPECT_TRUE(co_await eventually([&] { return !has_link(*mesh, peer); }));
    EXPECT_GE(std::chrono::steady_clock::now() - invited_at, 1500ms);
    EXPECT_TRUE(check_capacity(*mesh, crypto::random_uuid_v4()));
  };
  run_async(body(alice_, conv_, bob_->user_id), 30s);
  const auto stored = node_.messages_of(conv_.to_string());
  // Exactly one more message: giving up the link has stored nothing further by this point.
  EXPECT_EQ(stored.size(), before + 1) << "the Invite went out";
  // Ensures that the last stored message is the Invite, and that back() is not called on an empty
  // list.
  if (stored.size() == before + 1) {
    EXPECT_FALSE(stored.back().push) << "a call signal is not shown";
  }
}

}  // namespace mesh_call_test
}  // namespace ravik::voice::testing
