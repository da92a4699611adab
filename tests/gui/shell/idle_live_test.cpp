// The signed-in window with its real backend against the loopback test node, its loop paced as
// the real window's is: the backend's events wake it, and only one that changed what is shown
// draws a frame.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "gui/state/frame_pacer.h"
#include "i18n/i18n.h"
#include "support/live_app.h"
#include "support/temp_dir.h"
#include "testnode/test_node.h"

namespace ravik::gui {
namespace idle_live_test {

using namespace std::chrono_literals;
using testing::LiveApp;
using Clock = std::chrono::steady_clock;
namespace cmd = backend::command;

std::size_t typing_reads(const testnode::TestNode& node, const common::Uuid& conversation) {
  const std::string path = "/v1/conversations/" + conversation.to_string() + "/typing";
  std::size_t n = 0;
  for (const auto& r : node.requests()) n += r.method == "GET" && r.path == path ? 1 : 0;
  return n;
}

// The window's loop on the real clock until a frame was drawn with `done` holding, or `limit`
// passes; the frames it drew.
int loop_until(LiveApp& app, FramePacer& pacer, const std::function<bool()>& done, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  FramePacer::Platform platform{[] { return Clock::now(); }, [] { return false; },
                                [](std::optional<Clock::time_point> until) {
                                  // Short naps: a wake from the backend's thread does not end a sleep here.
                                  const auto nap = Clock::now() + 2ms;
                                  std::this_thread::sleep_until(until ? std::min(*until, nap) : nap);
                                }};
  int drawn = 0;
  auto take_in = [&] { return app.app().take_in(); };
  while (pacer.wait(platform, take_in, [&] { return Clock::now() >= end || (drawn > 0 && done()); })) {
    app.frames(1);
    ++drawn;
  }
  return drawn;
}

// Typing and presence are asked for every 2 s while a conversation is open (here on a chat clock
// twenty times as fast), and the periodic refresh runs every second: answers like the last ones
// draw nothing. A peer who starts typing is drawn.
TEST(IdleLive, AnUnchangedTypingAnswerDrawsNoFrame) {
  i18n::set_language("en");
  testnode::TestNode node;
  ravik::testing::TempDir root;
  LiveApp anna(root.path()), bob(root.path());
  ASSERT_TRUE(anna.sign_in_ready(node, "anna"));
  ASSERT_TRUE(bob.sign_in_ready(node, "bob"));
  ASSERT_TRUE(anna.send(cmd::StartConversation{"bob"}));
  ASSERT_TRUE(anna.frames_until([&] { return anna.conversation_with("bob").has_value(); }))
      << anna.chat().status_text;
  ASSERT_TRUE(bob.frames_until([&] { return bob.conversation_with("anna").has_value(); }));
  const common::Uuid conversation = *anna.conversation_with("bob");
  ChatState& s = anna.chat();
  s.selected_conversation = conversation;
  const auto start = Clock::now();
  s.clock = [start] { return start + (Clock::now() - start) * 20; };
  ASSERT_TRUE(anna.frames_until([&] { return s.typing_users.contains(conversation) && s.online_users.contains(conversation); }));
  // What the first answers and the refreshes after the start bring in is drawn; then it settles.
  (void)anna.frames_until([] { return false; }, 3s);

  FramePacer pacer;
  anna.window().pacer = &pacer;
  anna.window().pacer_now = [] { return Clock::now(); };
  pacer.wake_at(Clock::now());  // the loop's first wake; each asks for the next
  const std::size_t reads = typing_reads(node, conversation);
  // At least five answers, however slowly a loaded machine serves them.
  int idle_frames = 0;
  for (const auto limit = Clock::now() + 20s; typing_reads(node, conversation) < reads + 5 && Clock::now() < limit;) {
    idle_frames += loop_until(anna, pacer, [] { return false; }, 500ms);
  }
  EXPECT_GE(typing_reads(node, conversation), reads + 5) << "typing was asked for meanwhile";
  EXPECT_EQ(idle_frames, 0);

  ASSERT_TRUE(bob.send(cmd::SendTyping{conversation}));
  auto bob_typing = [&] { return !s.typing_users[conversation].empty(); };
  const int typing_frames = loop_until(anna, pacer, bob_typing, 20s);
  EXPECT_TRUE(bob_typing());
  EXPECT_GE(typing_frames, 1);
  anna.window().pacer = nullptr;
}

}  // namespace idle_live_test
}  // namespace ravik::gui
