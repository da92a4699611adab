/*
 * Checks that a call signal naming a user other than the MLS sender of its message goes no further
 * than a log line. The fixture connects two accounts to one test node and starts a direct
 * conversation between them. One account sends five encoded signals, the other fetches them, and
 * the batch goes to handle_fetched_messages on a loop state built by hand. The outcome is read
 * from the marks in the voice state, the room's control queue and the captured stderr.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/session/session_support.h"
#include "core/voice/room.h"
#include "crypto/primitives.h"
#include "crypto/signaling.h"
#include "gui/backend/fetched.h"
#include "gui/backend/room.h"

namespace ravik::backend::testing {
namespace call_signal_sender_test {

using namespace std::chrono_literals;
using session::SessionPtr;
using Signal = crypto::CallSignal;

// Alice's loop state with a joined room on `conversation` whose control queue the test reads.
struct LoopWithRoom {
  Receiver<BackendEvent> events;
  Receiver<BackendWake> wakes;
  Receiver<voice::RoomControl> room_queue;
  LoopState state;
};

// Builds the state without a backend thread, so the test itself decides when a batch is handled.
// The room handle has only its control sender, conversation and executor; the other members are
// null, so a test using this may only take paths that leave them alone.
LoopWithRoom loop_with_room(asio::any_io_executor ex, SessionPtr session, common::Uuid conversation) {
  auto [event_tx, event_rx] = make_channel<BackendEvent>();
  auto [wake_tx, wake_rx] = make_channel<BackendWake>();
  auto [control_tx, control_rx] = make_channel<voice::RoomControl>();
  LoopState state{EmitPair{std::move(event_tx), [] {}}, BackendContext{ex, ex, BackendOptions{}}, std::move(session),
                  new_voice_state(), std::nullopt, std::move(wake_tx)};
  auto handle = std::make_shared<voice::RoomHandle>(voice::RoomHandle{
      std::move(control_tx), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
      conversation, ex, nullptr});
  state.voice.room = JoinedRoom{conversation, std::make_shared<std::atomic<std::uint8_t>>(0), handle};
  return {std::move(event_rx), std::move(wake_rx), std::move(control_rx), std::move(state)};
}

// Members are destroyed in reverse order, so the fixture lets go of both sessions before the
// directory, the node and the executor they were connected with.
class CallSignalSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_ = session::testing::connect_account(exec_.blocking(), node_, dir_.path(), "alice");
    mallory_ = session::testing::connect_account(exec_.blocking(), node_, dir_.path(), "mallory");
    conversation_ = session::testing::random_conversation_id();
    // Mallory has to be a real member: her messages then decrypt on Alice's side, and only the
    // name inside the signal can give a forged one away.
    session::testing::must(session::testing::start_direct(alice_, mallory_, conversation_));
  }

  Executor exec_{1, 2};
  testnode::TestNode node_;
  ravik::testing::TempDir dir_;
  SessionPtr alice_;
  SessionPtr mallory_;
  common::Uuid conversation_;
};

TEST_F(CallSignalSenderTest, SignalsInAnotherMembersNameAreDroppedAndLogged) {
  // Carol is in the call; Mallory, a member of the conversation, speaks for Alice's other device
  // and for Carol through MLS messages of her own, then for herself.
  const common::Uuid carol = crypto::random_uuid_v4();
  // The call id is derived from the conversation id alone, so the forged leave and invite carry
  // the right one and cannot be dropped for a wrong call.
  const common::Uuid call = crypto::call_uuid(conversation_.bytes);
  const common::Uuid alice_id = alice_->user_id;
  const common::Uuid mallory_id = mallory_->user_id;
  // The first three name Alice, Carol and Carol, the last two Mallory herself. The checks below
  // refer to these positions, so a reordering must change them too.
  const std::vector<Signal> sent = {
      Signal{Signal::Presence{alice_id}},                       // keeps Alice out of her own call
      Signal{Signal::Leave{call, carol}},                       // cuts Carol out
      Signal{Signal::Invite{call, carol, alice_id, "v=0 forged"}},  // takes over Carol's link
      Signal{Signal::Presence{mallory_id}},
      Signal{Signal::Invite{call, mallory_id, alice_id, "v=0 own"}},
  };
  for (const auto& s : sent) {
    session::testing::must(session::send_message(mallory_, conversation_, crypto::encode_call_signal(s)));
  }
  auto fetched = session::testing::must(session::testing::fetch_locked(alice_, conversation_));
  // A missing message would make the later checks pass or fail for the wrong reason, so the test
  // stops here.
  ASSERT_EQ(fetched.size(), sent.size());
  for (const auto& m : fetched) EXPECT_EQ(m.sender_user_id, mallory_id) << "MLS names Mallory as the sender";

  // Captures nothing and takes its arguments by value, so the coroutine's own frame holds them
  // across each suspension.
  auto body = [](SessionPtr alice, common::Uuid conversation, common::Uuid carol, common::Uuid mallory_id,
                 std::vector<session::FetchedMessage> batch, std::vector<Signal> sent) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto loop = loop_with_room(ex, alice, conversation);
    auto& voice = loop.state.voice;
    // Nothing in the batch really comes from Carol, so her mark is set by hand; without it there
    // would be nothing for the forged leave to remove.
    voice.last_heard[conversation][carol] = std::chrono::steady_clock::now();

    ::testing::internal::CaptureStderr();
    auto handling = handle_fetched_messages(loop.state, wake::FetchedMessages{conversation, std::move(batch)});
    co_await std::move(handling);
    const std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_FALSE(voice.own_device_calls.contains(conversation)) << "no own-device mark from Mallory's word";
    EXPECT_EQ(voice.last_heard[conversation].count(carol), 1u) << "Carol's mark survives the forged leave";
    EXPECT_EQ(voice.last_heard[conversation].count(mallory_id), 1u) << "Mallory's own presence counts";
    std::vector<Signal> delivered;
    // The queue can carry other kinds of control items; only signals are collected, in the order
    // they were queued.
    for (auto& item : loop.room_queue.drain()) {
      if (auto* s = std::get_if<Signal>(&item)) delivered.push_back(*s);
    }
    EXPECT_EQ(delivered, (std::vector<Signal>{sent[3], sent[4]})) << "only Mallory's signals in her own name";

    std::size_t dropped_lines = 0;
    // Each search starts one byte past the last hit, so every occurrence of the phrase is counted
    // once. The literal must match the log's wording exactly.
    for (std::size_t at = log.find("[room] сигнал звонка"); at != std::string::npos;
         at = log.find("[room] сигнал звонка", at + 1)) {
      ++dropped_lines;
    }
    EXPECT_EQ(dropped_lines, 3u) << log;
    // Genuine presence and invite signals are in the batch as well, so the kinds prove little
    // alone; together with the count of three they leave one line for each forged signal.
    for (const char* kind : {"presence", "leave", "invite"}) {
      EXPECT_NE(log.find(std::string("сигнал звонка ") + kind + " от имени"), std::string::npos) << kind << "\n" << log;
    }
    EXPECT_NE(log.find(mallory_id.to_string()), std::string::npos) << "the log names the real sender";
  };
  ravik::testing::run_async(body(alice_, conversation_, carol, mallory_id, std::move(fetched), sent), 60s);
}

}  // namespace call_signal_sender_test
}  // namespace ravik::backend::testing
