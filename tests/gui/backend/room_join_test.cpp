/*
 * Calls the backend's join and call-signal functions directly on a hand-built LoopState, so every
 * step between two awaits is under the test's control. The fixture connects alice and bob to a
 * test node and starts two direct conversations between them. Each test runs a coroutine that
 * changes the voice state and then reads what came out of two channels: events and wakes. Audio
 * capture is replaced by a function that fails, so a room that starts soon reports its own end as
 * a RoomFailed notice.
 */
#include "gui/backend/room.h"

#include <gtest/gtest.h>

#include "core/session/session_support.h"
#include "core/voice/room.h"
#include "i18n/i18n.h"

namespace ravik::backend::testing {
namespace room_join_test {

using namespace std::chrono_literals;
using session::SessionPtr;

// The loop's state as the loop keeps it, without the loop: the test plays its part.
struct LoopUnderTest {
  // The receiving ends stay beside the state that owns the sending ends, so a test can read
  // whatever the state's functions emit.
  Receiver<BackendEvent> events;
  Receiver<BackendWake> wakes;
  LoopState state;
};

// Builds the two channels, gives the senders to the state and returns the receivers with it. The
// same executor fills both executor places of the context, and the voice state starts new, with
// generation 0.
LoopUnderTest loop_state(asio::any_io_executor ex, SessionPtr session) {
  auto [event_tx, event_rx] = make_channel<BackendEvent>();
  auto [wake_tx, wake_rx] = make_channel<BackendWake>();
  auto room = std::make_shared<voice::RoomOptions>();
  room->join.sfu.ice.public_resolver = "127.0.0.1";
  // A fixed failure makes the end of a started room predictable on a machine with or without a
  // microphone. The tests look for this text in the notice.
  room->devices.capture = []() -> Result<voice::AudioCapture> { return fail("no microphone in this test"); };
  BackendOptions options;
  options.room = room;
  LoopState state{EmitPair{std::move(event_tx), [] {}}, BackendContext{ex, ex, options}, std::move(session),
                  new_voice_state(), std::nullopt, std::move(wake_tx)};
  return {std::move(event_rx), std::move(wake_rx), std::move(state)};
}

// The next room notice, skipping fetched batches.
asio::awaitable<std::optional<wake::RoomNotice>> next_notice(Receiver<BackendWake>& wakes) {
  // The 20 seconds apply to each receive, not to the whole search, because skipping a wake starts
  // a new wait. Both levels of emptiness, no result in time and a result without a wake, come back
  // as nullopt.
  for (;;) {
    auto next = wakes.recv();
    auto got = co_await with_timeout(std::move(next), 20s);
    if (!got || !*got) co_return std::nullopt;
    if (auto* notice = std::get_if<wake::RoomNotice>(&**got)) co_return std::move(*notice);
  }
}

// Both conversations join the same two users, so a test can change rooms without changing the
// members.
class RoomJoinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_ = connect("alice");
    bob_ = connect("bob");
    for (auto* conv : {&first_, &second_}) {
      *conv = session::testing::random_conversation_id();
      session::testing::must(session::testing::start_direct(alice_, bob_, *conv));
    }
  }
  SessionPtr connect(const std::string& user) {
    return session::testing::connect_account(exec_.blocking(), node_, dir_.path(), user);
  }

  // Members are destroyed in reverse order, so the sessions go before the directory, the node and
  // the executor they were made with.
  Executor exec_{1, 2};
  testnode::TestNode node_;
  ravik::testing::TempDir dir_;
  SessionPtr alice_;
  SessionPtr bob_;
  common::Uuid first_;
  common::Uuid second_;
};

TEST_F(RoomJoinTest, ASecondJoinReplacesTheFirstAndOnlyTheNewGenerationCounts) {
  // The lambda captures nothing and takes its arguments by value: they are copied into the
  // coroutine's frame and stay valid across each co_await.
  auto body = [](SessionPtr alice, common::Uuid first, common::Uuid second) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto loop = loop_state(ex, alice);
    auto& voice = loop.state.voice;

    // The join fills in the room and its handle before it returns. The RoomJoined event can
    // therefore be taken with try_recv, without waiting.
    join_room(loop.state, first);
    EXPECT_EQ(voice.room_generation, 1u);
    EXPECT_TRUE(voice.room && voice.room->handle);
    // A coroutine cannot contain the plain return of an ASSERT macro, so a check that must stop
    // the test is an EXPECT followed by co_return.
    if (!voice.room || !voice.room->handle) co_return;
    auto joined = loop.events.try_recv();
    EXPECT_TRUE(joined && std::holds_alternative<event::RoomJoined>(*joined));
    if (joined) {
      EXPECT_EQ(std::get<event::RoomJoined>(*joined).conversation_id, first);
    }
    // The microphone cannot open: the room ends at once, with the text of that failure.
    auto failed = co_await next_notice(loop.wakes);
    EXPECT_TRUE(failed);
    if (failed) {
      EXPECT_EQ(failed->generation, 1u);
      auto* ended = std::get_if<wake::RoomFailed>(&failed->notice);
      EXPECT_TRUE(ended && ended->text && ended->text->find("no microphone in this test") != std::string::npos);
    }

    // Rejoining the same conversation keeps the switches; the old handle's task was told to go.
    voice::set_deafened(*voice.room->handle, true);
    // Keeps the first handle reachable after the join replaces the one in the voice state; the
    // comparisons below need both.
    auto old_handle = voice.room->handle;
    join_room(loop.state, first);
    EXPECT_EQ(voice.room_generation, 2u);
    EXPECT_NE(voice.room->handle, old_handle);
    EXPECT_TRUE(voice.room->handle->deafened->load());
    // Only deafening was asked for, yet the microphone is muted too. The value remembered from
    // before the deafening must also move to the new handle.
    EXPECT_TRUE(voice.room->handle->muted->load());
    EXPECT_TRUE(voice.room->handle->muted_before_deafen->load() == old_handle->muted_before_deafen->load());

    // Another conversation starts with microphone and sound on.
    join_room(loop.state, second);
    // The generation counts joins, not conversations: first, first again and second give 1, 2 and
    // 3.
    EXPECT_EQ(voice.room_generation, 3u);
    EXPECT_EQ(voice.room->conversation_id, second);
    EXPECT_FALSE(voice.room->handle->deafened->load());
    EXPECT_FALSE(voice.room->handle->muted->load());
    std::vector<std::uint64_t> generations;
    for (int i = 0; i < 2; ++i) {
      auto notice = co_await next_notice(loop.wakes);
      EXPECT_TRUE(notice);
      if (notice) generations.push_back(notice->generation);
    }
    // The two rooms end independently, so their notices may arrive as 3, 2. Sorting makes the
    // check independent of that order.
    std::sort(generations.begin(), generations.end());
    EXPECT_EQ(generations, (std::vector<std::uint64_t>{2, 3})) << "each join tags its notices with its own generation";
    std::size_t joined_events = 0;
    for (auto& e : loop.events.drain()) joined_events += std::holds_alternative<event::RoomJoined>(e) ? 1 : 0;
    // Three joins were made, but the first RoomJoined was already taken from the channel above,
    // which leaves two.
    EXPECT_EQ(joined_events, 2u);
  };
  ravik::testing::run_async(body(alice_, first_, second_), 60s);
}

// A presence signal sets a mark per conversation and user, and a leave signal from that user
// removes it. The state's own user, alice, gets no mark.
TEST_F(RoomJoinTest, FetchedSignalsOfOthersKeepThePresenceMarks) {
  auto body = [](SessionPtr alice, SessionPtr bob, common::Uuid first, common::Uuid second) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto loop = loop_state(ex, alice);
    auto& voice = loop.state.voice;
    using Signal = crypto::CallSignal;
    take_call_signal(loop.state, first, Signal{Signal::Presence{bob->user_id}});
    take_call_signal(loop.state, second, Signal{Signal::Presence{alice->user_id}});
    EXPECT_EQ(voice.last_heard[first].count(bob->user_id), 1u);
    // Asks with count and not with the index operator, which would itself insert an empty entry
    // for the conversation.
    EXPECT_EQ(voice.last_heard.count(second), 0u) << "the own presence is not a mark";
    take_call_signal(loop.state, first, Signal{Signal::Leave{crypto::call_uuid(first.bytes), bob->user_id}});
    EXPECT_EQ(voice.last_heard[first].count(bob->user_id), 0u);
    co_return;
  };
  ravik::testing::run_async(body(alice_, bob_, first_, second_), 60s);
}

TEST_F(RoomJoinTest, AnotherOwnDeviceInTheCallWithinNineteenSecondsKeepsThisOneOut) {
  // The expected refusal is compared as English text, so the language is fixed before the handler
  // builds it.
  i18n::set_language("en");
  auto body = [](SessionPtr alice, common::Uuid first) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto loop = loop_state(ex, alice);
    auto& voice = loop.state.voice;
    // 19.9 s count as 19 whole seconds: still there.
    voice.own_device_calls[first] = std::chrono::steady_clock::now() - 19900ms;
    auto refused = handle(loop.state, command::JoinRoom{first});
    co_await std::move(refused);
    EXPECT_FALSE(voice.room);
    // The refusal comes before a new generation is taken, so the counter still stands at its
    // initial 0.
    EXPECT_EQ(voice.room_generation, 0u);
    auto told = loop.events.try_recv();
    EXPECT_TRUE(told && std::holds_alternative<event::ErrorText>(*told));
    if (told && std::holds_alternative<event::ErrorText>(*told)) {
      EXPECT_EQ(std::get<event::ErrorText>(*told).text,
                "you are already in this room on another of your devices — leave it there first (for now only one "
                "of your devices can be in a room)");
    }
    EXPECT_FALSE(loop.events.try_recv());

    // By the time the handler looks, at least 20 whole seconds have passed, one more than the 19
    // that still refuse. The same command now joins.
    voice.own_device_calls[first] = std::chrono::steady_clock::now() - 20s;
    auto joining = handle(loop.state, command::JoinRoom{first});
    co_await std::move(joining);
    EXPECT_TRUE(voice.room && voice.room->conversation_id == first);
    auto joined = loop.events.try_recv();
    EXPECT_TRUE(joined && std::holds_alternative<event::RoomJoined>(*joined));
    auto ended = co_await next_notice(loop.wakes);
    EXPECT_TRUE(ended) << "the room task ran (and ended on the missing microphone)";
  };
  ravik::testing::run_async(body(alice_, first_), 60s);
  // The language is shared by the whole process, so it is set again for the tests that run after
  // this one.
  i18n::set_language("ru");
}

}  // namespace room_join_test
}  // namespace ravik::backend::testing
