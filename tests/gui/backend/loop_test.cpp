#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backend_support.h"
#include "i18n/i18n.h"

namespace ravik::backend::testing {
namespace loop_test {

TEST(BackendLoop, FirstReadyStartsAtTheGivenSourceAndGoesRound) {
  struct Case {
    std::size_t start;
    bool command, tick, wake;
    std::optional<LoopSource> want;
  };
  const Case cases[] = {
      {0, true, true, true, LoopSource::kCommand},  {1, true, true, true, LoopSource::kTick},
      {2, true, true, true, LoopSource::kWake},     {2, true, true, false, LoopSource::kCommand},
      {1, true, false, false, LoopSource::kCommand}, {0, false, false, true, LoopSource::kWake},
      {1, false, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_ready(c.start, c.command, c.tick, c.wake), c.want) << c.start;
  }
}

TEST(BackendLoop, EventsAfterTheInterfaceClosedAreDroppedButStillRepaint) {
  auto [tx, rx] = make_channel<BackendEvent>();
  int repaints = 0;
  EmitPair pair{tx, [&] { ++repaints; }};
  send_event(pair, event::ReportSent{});
  EXPECT_EQ(rx.drain().size(), 1u);
  { auto gone = std::move(rx); }
  send_event(pair, event::ReportSent{});
  EXPECT_EQ(repaints, 2);
}

TEST(BackendLoop, ReadySourcesAreServedFairly) {
  // Ticks are always due and commands always queued: each wait starts at a random source, so
  // ticks win about a third of the waits and commands the rest, and neither starves.
  BackendOptions options = quick_options();
  options.tick_period = 0ms;
  std::vector<BackendCommand> queued(600, command::RefreshKeyPackages{});  // signed out: no work
  queued.push_back(command::FetchNodeInfo{"http://127.0.0.1:1"});
  Backend backend(options, std::move(queued));
  backend.next_of<event::NodeInfoLoaded>();
  auto served = backend.served();
  auto first_command = std::find(served.begin(), served.end(), LoopSource::kCommand);
  auto last_command = std::find(served.rbegin(), served.rend(), LoopSource::kCommand).base();
  const auto window = std::vector<LoopSource>(first_command, last_command);
  const auto ticks = std::count(window.begin(), window.end(), LoopSource::kTick);
  const auto commands = std::count(window.begin(), window.end(), LoopSource::kCommand);
  EXPECT_EQ(commands, 601);
  const double tick_share = static_cast<double>(ticks) / static_cast<double>(window.size());
  EXPECT_GT(tick_share, 0.22);
  EXPECT_LT(tick_share, 0.45);
}

TEST(BackendLoop, AHandlerThatThrowsIsReportedAndTheLoopServesTheNextCommand) {
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  BackendOptions options = quick_options();
  // The first sign-in throws from inside its handler, after the profile has opened.
  auto throws = std::make_shared<std::atomic<int>>(1);
  options.prepare_session = [throws](session::Session&) {
    if (throws->fetch_sub(1) > 0) throw std::runtime_error("handler fault");
  };
  Backend backend(options);
  backend.send(command::CreateAccount{node.address(), (dir.path() / "alice").string(), "alice", std::nullopt});
  auto reported = backend.next_of<event::ErrorText>();
  i18n::MessageArg args[] = {{"e", "handler fault"}};
  EXPECT_EQ(reported.text, i18n::format_message(i18n::current_language(), "gui-backend-handle-command-1", args));

  backend.send(command::FetchNodeInfo{node.address()});
  auto info = backend.next_of<event::NodeInfoLoaded>();
  EXPECT_TRUE(info.info.has_value());
  backend.send(command::CreateAccount{node.address(), (dir.path() / "bob").string(), "bob", std::nullopt});
  auto registered = backend.next_of<event::Registered>();
  EXPECT_EQ(registered.username, "bob");
  EXPECT_FALSE(backend.exited());
}

// Every wait looks at the tick first: a tick that is due is served before anything else, so the
// order of what follows a hang shows whether missed ticks were kept, whatever the machine's load.
BackendOptions ticks_first_options() {
  BackendOptions o = quick_options();
  o.start_source = [] { return static_cast<std::size_t>(LoopSource::kTick); };
  return o;
}

// Alice signed in; Carol, a plain session, shares a conversation with her.
class HangTest : public ::testing::Test {
 protected:
  void SetUp() override {
    carol_ = plain_session(exec_, node_.address(), "carol", dir_.path() / "carol");
    alice_.send(command::CreateAccount{node_.address(), (dir_.path() / "alice").string(), "alice", std::nullopt});
    alice_.next_of<event::Registered>();
    ASSERT_TRUE(eventually([&] { return node_.websocket_sessions_of("alice") == 1; }, 10s));
    ASSERT_TRUE(eventually([&] { return requests_to(node_, "POST", "/v1/key_packages") >= 5; }, 30s));
    conversation_ = must(session::start_group_conversation(carol_, {"alice"}, true));
    alice_.send(command::AcceptPendingInvites{});
    alice_.next_of<event::InfoText>();
    alice_.pending();
  }

  testnode::TestNode node_;
  testnode::TestNode slow_;
  ravik::testing::TempDir dir_;
  Executor exec_{1, 2};
  session::SessionPtr carol_;
  Backend alice_{ticks_first_options()};
  Uuid conversation_;
};

TEST_F(HangTest, ASlowHandlerHoldsUpTheLoopWhileSpawnedTasksGoOn) {
  // A spawned task that waits on another node, then a handler that waits on this one.
  slow_.hang_next(1);
  alice_.send(command::FetchNodeInfo{slow_.address()});
  ASSERT_TRUE(eventually([&] { return requests_to(slow_, "GET", "/v1/info") == 1; }, 10s));
  node_.hang_next(1);
  alice_.send(command::CheckUserExists{"carol"});
  ASSERT_TRUE(eventually([&] { return requests_to(node_, "GET", "/v1/identity/exists") == 1; }, 10s));
  const std::size_t served_at_hang = alice_.served().size();

  alice_.send(command::RequestSafetyNumber{"carol"});
  alice_.send(command::FetchNodeInfo{node_.address()});
  const std::size_t fetches = requests_to(node_, "GET", "/v1/conversations/" + conversation_.to_string() + "/messages");
  must(session::send_message(carol_, conversation_, "during the hang"));
  // The listener's fetch runs although the loop is busy; its wake waits in the channel.
  ASSERT_TRUE(eventually(
      [&] {
        return requests_to(node_, "GET", "/v1/conversations/" + conversation_.to_string() + "/messages") > fetches;
      },
      10s));

  slow_.release_hangs();
  auto spawned = alice_.next_of<event::NodeInfoLoaded>();
  EXPECT_EQ(spawned.node_address, slow_.address());
  EXPECT_FALSE(spawned.info.has_value());  // the released reply is empty
  EXPECT_TRUE(alice_.pending().empty());
  EXPECT_EQ(alice_.served().size(), served_at_hang);

  // The slow node keeps the handler for three tick periods at least.
  std::this_thread::sleep_for(150ms);
  node_.release_hangs();
  // The batch's own events may come at any point among the answers.
  auto next_answer = [&] {
    for (;;) {
      BackendEvent e = alice_.next();
      const bool message = std::holds_alternative<event::NewMessages>(e) ||
                           std::holds_alternative<event::MessageTimes>(e) ||
                           std::holds_alternative<event::MessageAuthor>(e);
      if (!message) return e;
    }
  };
  auto number = next_answer();
  ASSERT_TRUE(std::holds_alternative<event::SafetyNumber>(number));  // the hung check itself reports nothing
  auto info = next_answer();
  ASSERT_TRUE(std::holds_alternative<event::NodeInfoLoaded>(info));
  EXPECT_EQ(std::get<event::NodeInfoLoaded>(info).node_address, node_.address());
  ASSERT_TRUE(eventually([&] { return !alice_.batches().empty(); }, 10s));
  EXPECT_EQ(alice_.batches()[0].messages.size(), 1u);

  // The ticks missed during the hang come back to back before anything else: at their own pace
  // one tick would be due, and the queued command would follow it. The wake and the queued
  // commands are served after them.
  auto served = alice_.served();
  std::vector<LoopSource> after(served.begin() + static_cast<std::ptrdiff_t>(served_at_hang), served.end());
  const auto first_other =
      std::find_if(after.begin(), after.end(), [](LoopSource s) { return s != LoopSource::kTick; });
  EXPECT_GE(first_other - after.begin(), 2);

  EXPECT_EQ(std::count(after.begin(), after.end(), LoopSource::kWake), 1);
  EXPECT_GE(std::count(after.begin(), after.end(), LoopSource::kCommand), 2);
}

TEST_F(HangTest, ShutdownWhileAHandlerWaitsEndsOnceTheHangEnds) {
  node_.hang_next(1);
  alice_.send(command::CheckUserExists{"carol"});
  ASSERT_TRUE(eventually([&] { return requests_to(node_, "GET", "/v1/identity/exists") == 1; }, 10s));
  alice_.send(command::RefreshKeyPackages{});  // queued before the close: still served
  EXPECT_FALSE(alice_.close_and_wait(300ms));
  EXPECT_FALSE(alice_.exited());
  node_.release_hangs();
  EXPECT_TRUE(alice_.close_and_wait(20s));
  auto rest = alice_.pending();
  ASSERT_EQ(rest.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<event::InfoText>(rest[0]));
  EXPECT_EQ(std::get<event::InfoText>(rest[0]).text, i18n::tr("gui-backend-spawn-backend-4"));
}

}  // namespace loop_test
}  // namespace ravik::backend::testing
