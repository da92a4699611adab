#include "core/voice/room.h"

#include <gtest/gtest.h>

#include "core/net/endpoints_members.h"
#include "core/session/commit.h"
#include "core/session/groups.h"
#include "core/session/media_key.h"
#include "i18n/i18n.h"
#include "room_support.h"

namespace ravik::voice::testing {
namespace room_test {

using ravik::testing::run_async;

constexpr double kToneRms = 6000.0 / 1.41421356;

// The level of what was played from frame `from` on, and whether its strongest tone is 440 Hz.
struct Heard {
  double rms = 0;
  double peak_hz = 0;
};
Heard heard_from(PlaybackTap& tap, std::size_t from) {
  const auto samples = tap.samples_from(from);
  return {rms_of(samples), peak_frequency(samples, 200.0, 1000.0, 5.0)};
}

// Whether both rooms sent their joined notice.
asio::awaitable<bool> both_joined(JoinedRoomUnderTest& a, JoinedRoomUnderTest& b) {
  auto a_joined = report_where(*a.reports, is_joined);
  const bool first = (co_await std::move(a_joined)).has_value();
  auto b_joined = report_where(*b.reports, is_joined);
  const bool second = (co_await std::move(b_joined)).has_value();
  co_return first && second;
}

asio::awaitable<bool> wait_ended(JoinedRoomUnderTest& room) {
  auto ending = report_where(*room.reports, is_ended);
  co_return (co_await std::move(ending)).has_value();
}

TEST_F(RoomTest, ToneIsHeardAndTheSwitchesShapeWhatEachSideSendsAndPlays) {
  auto body = [](SessionPtr alice, SessionPtr bob, common::Uuid room) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = join_room_under_test(ex, alice, room);
    auto b = join_room_under_test(ex, bob, room);
    EXPECT_TRUE(co_await both_joined(a, b));
    EXPECT_EQ(media_encryption(a.handle), std::optional<bool>(true));

    // Bob hears Alice's tone at its level, and lists her as active.
    auto alice_heard = [&](const RoomReport& r) {
      auto e = entry_of(r, alice->user_id);
      return e && e->active && e->level > 0.8 * kToneRms;
    };
    auto listed = report_where(*b.reports, alice_heard);
    EXPECT_TRUE(co_await std::move(listed));
    std::size_t mark = b.tap->count();
    EXPECT_TRUE(co_await tap_grows(*b.tap, mark, 25));
    Heard loud = heard_from(*b.tap, mark + 5);
    EXPECT_NEAR(loud.peak_hz, 440.0, 10.0);
    EXPECT_NEAR(loud.rms, kToneRms, 0.2 * kToneRms);

    // A volume of one half halves what Bob plays of her.
    set_peer_volume(b.handle, alice->user_id, 0.5F);
    mark = b.tap->count();
    EXPECT_TRUE(co_await tap_grows(*b.tap, mark, 30));
    Heard half = heard_from(*b.tap, mark + 5);
    EXPECT_NEAR(half.rms / loud.rms, 0.5, 0.06);
    auto halved_gain = [&](const RoomReport& r) {
      auto e = entry_of(r, alice->user_id);
      return e && e->gain == 0.5F;
    };
    auto with_gain = report_where(*b.reports, halved_gain);
    EXPECT_TRUE(co_await std::move(with_gain));

    // Muted, Alice keeps sending, but silence: her own level is 0 and Bob still hears packets
    // from her after the 3 s in which a silent sender would have dropped out.
    set_muted(a.handle, true);
    const auto muted_at = std::chrono::steady_clock::now();
    auto own_silent = [&](const RoomReport& r) {
      const auto* list = std::get_if<room_report::Participants>(&r);
      return list && std::chrono::steady_clock::now() - muted_at > 700ms && list->own_level == 0.0F;
    };
    auto silent = report_where(*a.reports, own_silent);
    EXPECT_TRUE(co_await std::move(silent));
    auto quiet_but_active = [&](const RoomReport& r) {
      auto e = entry_of(r, alice->user_id);
      return e && std::chrono::steady_clock::now() - muted_at > 3500ms && e->active;
    };
    auto still_heard = report_where(*b.reports, quiet_but_active);
    auto active = co_await std::move(still_heard);
    EXPECT_TRUE(active);
    if (active) {
      EXPECT_LT(entry_of(*active, alice->user_id)->level, 50.0F);
    }
    set_muted(a.handle, false);

    // Sound off on Bob's side: nothing more is played, and his microphone is off too.
    set_deafened(b.handle, true);
    EXPECT_TRUE(b.handle.muted->load());
    for (int i = 0; i < 2; ++i) {
      auto tick = report_where(*b.reports, [](const RoomReport& r) { return !is_joined(r); });
      (void)co_await std::move(tick);
    }
    mark = b.tap->count();
    for (int i = 0; i < 3; ++i) {
      auto tick = report_where(*b.reports, [](const RoomReport& r) { return !is_joined(r); });
      (void)co_await std::move(tick);
    }
    EXPECT_EQ(b.tap->count(), mark);
    set_deafened(b.handle, false);
    EXPECT_FALSE(b.handle.muted->load());
    EXPECT_TRUE(co_await tap_grows(*b.tap, mark, 10));

    // The volume was saved; Bob's next join starts with it.
    auto stored = [&]() -> asio::awaitable<bool> {
      for (int i = 0; i < 200; ++i) {
        auto reading = session::testing::kv_value(bob, "peer_volumes");
        auto row = co_await std::move(reading);
        if (row && *row) co_return true;
        co_await sleep_for(10ms);
      }
      co_return false;
    };
    EXPECT_TRUE(co_await stored());
    leave(b.handle);
    auto b_ended = report_where(*b.reports, is_ended);
    auto ended = co_await std::move(b_ended);
    EXPECT_TRUE(ended);
    if (ended) {
      EXPECT_EQ(std::get<room_report::Ended>(*ended).error, std::nullopt);
    }
    auto b2 = join_room_under_test(ex, bob, room);
    auto restored = report_where(*b2.reports, halved_gain);
    EXPECT_TRUE(co_await std::move(restored));
    mark = b2.tap->count();
    EXPECT_TRUE(co_await tap_grows(*b2.tap, mark, 30));
    EXPECT_NEAR(heard_from(*b2.tap, mark + 5).rms / loud.rms, 0.5, 0.06);

    leave(b2.handle);
    leave(a.handle);
    EXPECT_TRUE(co_await wait_ended(b2));
    EXPECT_TRUE(co_await wait_ended(a));
  };
  run_async(body(alice_, bob_, conv_), 120s);
}

TEST_F(RoomTest, SfuDroppingTheConnectionEndsTheRoomWithItsText) {
  i18n::set_language("en");
  auto body = [](SessionPtr alice, SessionPtr bob, common::Uuid room, testnode::TestNode* node) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = join_room_under_test(ex, alice, room);
    auto b = join_room_under_test(ex, bob, room);
    EXPECT_TRUE(co_await both_joined(a, b));
    // Both connections carry audio before the server goes silent towards Alice.
    auto heard_by_a = report_where(*a.reports, [&](const RoomReport& r) { return entry_of(r, bob->user_id).has_value(); });
    EXPECT_TRUE(co_await std::move(heard_by_a));
    auto heard_by_b = report_where(*b.reports, [&](const RoomReport& r) { return entry_of(r, alice->user_id).has_value(); });
    EXPECT_TRUE(co_await std::move(heard_by_b));
    testnode::drop_sfu_media(*node, "alice", true);
    auto ending = report_where(*a.reports, is_ended);
    auto ended = co_await std::move(ending);
    EXPECT_TRUE(ended);
    if (ended) {
      EXPECT_EQ(std::get<room_report::Ended>(*ended).error, std::optional<std::string>("lost connection to the node's voice room"));
    }
    // Ended is the last word: the control channel is closed, and a late signal is dropped.
    deliver_signal(a.handle, crypto::CallSignal{crypto::CallSignal::Presence{bob->user_id}});
    leave(a.handle);
    leave(b.handle);
    EXPECT_TRUE(co_await wait_ended(b));
  };
  run_async(body(alice_, bob_, conv_, &node_), 60s);
  i18n::set_language("ru");
}

TEST_F(RoomTest, FailedJoinEndsTheRoomWithTheJoinError) {
  i18n::set_language("en");
  testnode::answer_next_joins(node_, 1, 403, R"({"error":"room is full"})");
  auto body = [](SessionPtr alice, common::Uuid room) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = join_room_under_test(ex, alice, room);
    auto first = a.reports->recv();
    auto report = co_await with_timeout(std::move(first), 20s);
    EXPECT_TRUE(report && *report && is_ended(**report));
    if (report && *report && is_ended(**report)) {
      EXPECT_EQ(std::get<room_report::Ended>(**report).error,
                std::optional<std::string>("could not join the room: the node's media server did not let you into "
                                           "the room (403 Forbidden): room is full"));
    }
    EXPECT_EQ(media_encryption(a.handle), std::nullopt);
  };
  run_async(body(alice_, conv_), 60s);
  i18n::set_language("ru");
}

TEST_F(RoomTest, PresenceAndLeaveSignalsShapeTheParticipantList) {
  auto body = [](SessionPtr alice, common::Uuid room) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = join_room_under_test(ex, alice, room);
    auto joined = report_where(*a.reports, is_joined);
    EXPECT_TRUE(co_await std::move(joined));
    const auto carol = crypto::random_uuid_v4();
    const crypto::CallSignal invite{crypto::CallSignal::Invite{crypto::call_uuid(room.bytes), carol, alice->user_id, "v=0"}};
    deliver_signal(a.handle, invite);
    deliver_signal(a.handle, crypto::CallSignal{crypto::CallSignal::Presence{carol}});
    auto listed = report_where(*a.reports, [&](const RoomReport& r) { return entry_of(r, carol).has_value(); });
    auto with_carol = co_await std::move(listed);
    EXPECT_TRUE(with_carol);
    if (with_carol) {
      auto e = *entry_of(*with_carol, carol);
      EXPECT_FALSE(e.active) << "announced, never heard";
      EXPECT_EQ(e.level, 0.0F);
      EXPECT_EQ(e.gain, 1.0F);
    }
    deliver_signal(a.handle, crypto::CallSignal{crypto::CallSignal::Leave{crypto::call_uuid(room.bytes), carol}});
    auto gone = report_where(*a.reports, [&](const RoomReport& r) {
      return std::holds_alternative<room_report::Participants>(r) && !entry_of(r, carol);
    });
    EXPECT_TRUE(co_await std::move(gone));
    leave(a.handle);
    EXPECT_TRUE(co_await wait_ended(a));
  };
  run_async(body(alice_, conv_), 60s);
}

// Alice adds Carol by a commit in the middle of the call; Bob processes it at once. Each room
// moves to the new epoch's media key on its next tick, and Bob hears Alice with no gap beyond
// that, also after the previous epoch's grace has run out.
TEST_F(RoomTest, AMediaKeyChangeMidCallKeepsTheAudioFlowing) {
  SessionPtr carol = connect("carol");
  session::testing::must(session::upload_key_packages(carol));
  auto body = [](SessionPtr alice, SessionPtr bob, common::Uuid room) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // A short grace period for the old key, so that the test need not wait out the real one.
    constexpr auto kGrace = 2s;
    auto short_grace = [&](RoomOptions& o) { o.join.sfu.previous_epoch_grace = kGrace; };
    auto a = join_room_under_test(ex, alice, room, short_grace);
    auto b = join_room_under_test(ex, bob, room, short_grace);
    EXPECT_TRUE(co_await both_joined(a, b));
    auto alice_heard = [&](const RoomReport& r) {
      auto e = entry_of(r, alice->user_id);
      return e && e->level > 0.8 * kToneRms;
    };
    auto heard = report_where(*b.reports, alice_heard);
    EXPECT_TRUE(co_await std::move(heard));

    auto registering = net::api_post_conversation_members(alice->api, alice->token, room, "carol");
    EXPECT_TRUE(co_await std::move(registering));
    auto adding = [](SessionPtr by, common::Uuid conv) -> AsyncResult<session::CommitOutcome> {
      auto guard = co_await by->mls_lock.lock();
      auto claiming = session::claim_key_packages_for_group(by, conv, "carol");
      CO_TRY(auto claimed, co_await std::move(claiming));
      auto committing = session::commit_with_retry(
          by, conv, session::add_members_step(std::move(claimed.key_packages), std::move(claimed.recipients)));
      co_return co_await std::move(committing);
    }(alice, room);
    const auto before = session::load_conversation_group(*alice, room);
    auto added = co_await std::move(adding);
    EXPECT_TRUE(added) << (added ? "" : added.error().chain_text());
    auto fetching = session::testing::fetch_locked(bob, room);
    EXPECT_TRUE(co_await std::move(fetching));
    // Frames Alice sealed under the new key before Bob's client had the commit cannot be opened
    // by any client: the bound on the gap counts from when Bob's store holds the new epoch.
    const auto known_at = std::chrono::steady_clock::now();
    const auto after = session::load_conversation_group(*bob, room);
    EXPECT_TRUE(before && after && after->epoch == before->epoch + 1);

    // Past the grace period in which Bob would still open frames of the old epoch.
    const auto until = known_at + kGrace + 1500ms;
    while (std::chrono::steady_clock::now() < until) co_await sleep_for(100ms);
    EXPECT_LT(b.tap->longest_quiet(known_at, until, 0.8 * kToneRms), 1000ms);

    leave(a.handle);
    leave(b.handle);
    EXPECT_TRUE(co_await wait_ended(a));
    EXPECT_TRUE(co_await wait_ended(b));
  };
  run_async(body(alice_, bob_, conv_), 90s);
}

// Whether the SFU received media from `user` later than `at`.
bool media_after(const testnode::TestNode& node, const std::string& user, SteadyTime at) {
  auto last = testnode::sfu_last_media_from(node, user);
  return last && *last > at;
}

asio::awaitable<bool> media_arrives_after(const testnode::TestNode& node, std::string user, SteadyTime at,
                                          Duration window) {
  const auto until = std::chrono::steady_clock::now() + window;
  while (std::chrono::steady_clock::now() < until) {
    if (media_after(node, user, at)) co_return true;
    co_await sleep_for(10ms);
  }
  co_return media_after(node, user, at);
}

TEST_F(RoomTest, LeavingStopsCaptureAndSendingBeforeTheGoodbyeIsPosted) {
  auto body = [](SessionPtr alice, SessionPtr bob, common::Uuid room, testnode::TestNode* node) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = join_room_under_test(ex, alice, room);
    auto b = join_room_under_test(ex, bob, room);
    EXPECT_TRUE(co_await both_joined(a, b));
    auto alice_heard = [&](const RoomReport& r) {
      auto e = entry_of(r, alice->user_id);
      return e && e->active && e->level > 0.8 * kToneRms;
    };
    auto listed = report_where(*b.reports, alice_heard);
    EXPECT_TRUE(co_await std::move(listed));

    // The goodbye's post gets no answer for now: whatever the leave still sends meanwhile
    // reaches the SFU.
    node->hang_next(1);
    const SteadyTime left_at = std::chrono::steady_clock::now();
    leave(a.handle);
    auto late = media_arrives_after(*node, "alice", left_at + 100ms, 1500ms);
    EXPECT_FALSE(co_await std::move(late));
    node->release_hangs();
    EXPECT_TRUE(co_await wait_ended(a));
    EXPECT_FALSE(media_after(*node, "alice", left_at + 100ms));
    leave(b.handle);
    EXPECT_TRUE(co_await wait_ended(b));
  };
  run_async(body(alice_, bob_, conv_, &node_), 60s);
}

}  // namespace room_test
}  // namespace ravik::voice::testing
