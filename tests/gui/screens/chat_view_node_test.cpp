// Two clients on the loopback test node: what one sends shows in the other's chat view, in
// order, with its time and day chip; a reply, an edit and a deletion show as they should.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "backend/message_support.h"
#include "gui/screens/chat_view.h"
#include "support/app_fixture.h"
#include "support/bubble_probe.h"
#include "support/ui_driver.h"

namespace ravik::gui {
namespace chat_view_node_test {

using namespace std::chrono_literals;
namespace bt = backend::testing;
namespace cmd = backend::command;

class ChatViewNode : public ::testing::Test {
 protected:
  // Bob's window runs on the logic tier; his backend's events are handed to it and the
  // commands it sends go to his backend.
  void pump_frames(int n = 1) {
    for (auto& e : bob_->pending()) window_.send(std::move(e));
    driver_.run_frames(n, [&] {
      window_.app().logic();
      window_.app().ui();
    });
    for (auto& c : window_.commands()) bob_->send(std::move(c));
  }
  // Frames until the condition holds on the last one, within the deadline.
  bool until(const std::function<bool()>& holds, std::chrono::milliseconds deadline = 30s) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      pump_frames();
      if (holds()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  const RecordedItem* find(std::string_view label) const { return driver_.recorder().find(label); }
  // The id of alice's message once her own echo has told it.
  std::int64_t sent_by_alice(std::string text) {
    alice_->send(cmd::SendText{std::nullopt, text, conversation_, false});
    for (;;) {
      auto echo = alice_->next_of<backend::event::NewMessages>();
      if (!echo.messages.empty() && echo.messages[0].text == std::string(backend::kOwnMessagePrefix) + text) {
        return echo.messages[0].id;
      }
    }
  }

  void SetUp() override {
    i18n::set_language("en");
    alice_.emplace();
    bob_.emplace();
    alice_id_ = bt::sign_up(*alice_, node_, dir_.path() / "a", "alice").user_id;
    bob_id_ = bt::sign_up(*bob_, node_, dir_.path() / "b", "bob").user_id;
    conversation_ = bt::start_between(*alice_, *bob_, "bob");
    ChatState& s = window_.sign_in("bob", {{conversation_, "alice"}}, bob_id_);
    s.selected_conversation = conversation_;
  }
  void TearDown() override {
    alice_.reset();
    bob_.reset();
  }

  testnode::TestNode node_;
  ravik::testing::TempDir dir_;
  std::optional<bt::Backend> alice_, bob_;
  Uuid alice_id_, bob_id_, conversation_;
  testing::LogicDriver driver_;
  testing::AppFixture window_;
};

TEST_F(ChatViewNode, TextsFromTheOtherClientShowInOrderWithRepliesEditsAndDeletions) {
  std::int64_t first = sent_by_alice("hello bob");
  sent_by_alice("are you there?");
  std::int64_t third = sent_by_alice("third, to be taken back");
  // The node's time of arrival: today's chip above them (laid out with the rows it heads, which
  // may be a frame after the newest row shows).
  ASSERT_TRUE(until([&] {
    return find("third, to be taken back") != nullptr && find(tr("gui-chat-style-date-chip-1")) != nullptr;
  }));
  ASSERT_NE(find("hello bob"), nullptr);
  ASSERT_NE(find("are you there?"), nullptr);
  EXPECT_LT(find("hello bob")->min_y, find("are you there?")->min_y);
  EXPECT_LT(find("are you there?")->min_y, find("third, to be taken back")->min_y);
  EXPECT_LT(find(tr("gui-chat-style-date-chip-1"))->min_y, find("hello bob")->min_y);

  // Bob answers the first message: his own bubble on the right, quoting it by the name the
  // header shows for alice.
  const std::string alice = chat_header_data(window_.chat(), conversation_).title;
  bob_->send(cmd::SendText{first, "hi alice", conversation_, false});
  ASSERT_TRUE(until([&] { return find("hi alice") != nullptr && testing::quote_shown(driver_.recorder(), alice, "hello bob"); }));
  ASSERT_TRUE(until([&] { return find("hi alice")->min_x > find("hello bob")->min_x + 200; }));
  EXPECT_LT(find("third, to be taken back")->min_y, find("hi alice")->min_y);

  // Alice edits her first message and takes back the third.
  alice_->send(cmd::EditMessage{"hello, bob", conversation_, first});
  alice_->send(cmd::DeleteMessage{conversation_, third});
  ASSERT_TRUE(until([&] {
    return find("hello, bob") != nullptr && find(tr("gui-app-render-message-bubble-1")) != nullptr;
  }));
  EXPECT_EQ(find("third, to be taken back"), nullptr);
  EXPECT_TRUE(testing::quote_shown(driver_.recorder(), alice, "hello, bob"));
  bool marked_edited = false;
  for (const auto& item : driver_.recorder().items()) {
    marked_edited = marked_edited || item.label.starts_with(tr("gui-app-render-message-bubble-2"));
  }
  EXPECT_TRUE(marked_edited);
}

}  // namespace chat_view_node_test
}  // namespace ravik::gui
