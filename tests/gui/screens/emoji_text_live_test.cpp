// Emoji and Russian text typed into the window against the loopback node: the sender's stored row
// and the text the peer decrypts are the very bytes that were typed, pasted or picked.
#include <imgui.h>

#include <chrono>

#include <gtest/gtest.h>

#include "backend/message_support.h"
#include "core/store/store.h"
#include "i18n/i18n.h"
#include "support/app_fixture.h"
#include "support/ui_driver.h"

namespace ravik::gui {
namespace emoji_text_live_test {

using namespace std::chrono_literals;
using backend::testing::Backend;
using testing::LogicDriver;
namespace cmd = backend::command;
namespace ev = backend::event;
namespace fs = std::filesystem;

const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
const std::string kSkinTone = "\U0001F44B\U0001F3FF";
const std::string kFlag = "\U0001F1FA\U0001F1E6";

bool composer_command(const backend::BackendCommand& c) {
  return std::holds_alternative<cmd::SendText>(c) || std::holds_alternative<cmd::EditMessage>(c) ||
         std::holds_alternative<cmd::SendTyping>(c);
}

struct Live {
  backend::testing::EnglishTexts english;
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  Backend alice, bob;
  Uuid conversation;
  LogicDriver driver;
  testing::AppFixture f;
  ChatState* s = nullptr;

  Live() {
    auto me = backend::testing::sign_up(alice, node, dir.path() / "a", "alice");
    backend::testing::sign_up(bob, node, dir.path() / "b", "bob");
    conversation = backend::testing::start_between(alice, bob, "bob");
    s = &f.sign_in("alice", {{conversation, "bob"}}, me.user_id);
    s->selected_conversation = conversation;
    frames();
  }
  void frames(int n = 3) {
    driver.run_frames(n, [&] {
      f.app().logic();
      f.app().ui();
    });
    for (auto& c : f.commands()) {
      if (composer_command(c)) alice.send(std::move(c));
    }
  }
  bool click(std::string_view label, std::optional<WidgetRole> role = std::nullopt) {
    frames(20);
    bool ok = driver.click(label, role);
    frames(4);
    return ok;
  }
  // Bob's next message in the conversation, as his client decrypted it.
  backend::ChatMessage next_message() {
    for (;;) {
      auto m = bob.next_of<ev::NewMessages>(60s);
      if (m.conversation_id == conversation && !m.messages.empty()) return m.messages.front();
    }
  }
  // The rows of alice's own store for the conversation, read through a handle of the test's own.
  std::vector<store::HistoryRow> stored_rows() {
    Executor exec{1, 2};
    auto reading = [&]() -> AsyncResult<std::vector<store::HistoryRow>> {
      auto opening = store::Store::open(exec.blocking(), dir.path() / "a" / store::kStoreFileName);
      CO_TRY(store::Store opened, co_await std::move(opening));
      auto rows = store::conversation_messages(std::move(opened), conversation.to_string());
      co_return co_await std::move(rows);
    };
    return backend::testing::must(reading());
  }
};

TEST(EmojiTextLive, TypedPastedAndPickedEmojiAreStoredAndDecryptedAsTyped) {
  Live l;
  const std::string typed = "Привет 😀 " + kFamily + " " + kSkinTone + " " + kFlag;
  ASSERT_TRUE(l.click("composer", WidgetRole::TextField));
  l.driver.type(typed);
  l.frames(2);
  // Out of the field and back in before the text goes.
  l.frames(20);
  RecordedItem above = *l.driver.recorder().find("composer", WidgetRole::TextField);
  above.min_y = above.max_y = above.min_y - 120.0F;
  l.driver.click_at(above);
  l.frames(4);
  ASSERT_TRUE(l.click("composer", WidgetRole::TextField));
  l.driver.system_clipboard() = " и ещё 🎉";
  l.driver.press_key(ImGuiKey_End);
  l.frames(2);
  l.driver.press_key_with(ImGuiKey_V, true, false);
  l.frames(2);
  ASSERT_TRUE(l.click("😀", WidgetRole::Button));  // the picker
  ASSERT_TRUE(l.click("👍", WidgetRole::Button));
  const std::string sent = typed + " и ещё 🎉👍";
  EXPECT_EQ(l.s->composer_text, sent);
  ASSERT_TRUE(l.click(tr("gui-app-render-chat-41"), WidgetRole::Button));

  backend::ChatMessage received = l.next_message();
  EXPECT_EQ(received.text, sent);
  ASSERT_TRUE(backend::testing::eventually([&] { return !l.stored_rows().empty(); }, 30s));
  auto rows = l.stored_rows();
  EXPECT_EQ(rows.back().text, sent);

  // The edit of that message: Save sends the edited bytes, and bob's client shows them.
  l.f.send(ev::HistoryMessages{l.conversation, {{received.id, std::string(backend::kOwnMessagePrefix) + sent}}});
  l.frames();
  l.s->edit_target = std::pair{l.conversation, received.id};
  l.s->edit_text = sent;
  l.frames();
  ASSERT_TRUE(l.click("edit_message", WidgetRole::TextField));
  l.driver.press_key(ImGuiKey_End);
  l.frames(2);
  l.driver.type(" ✏️" + kFlag);
  l.frames(2);
  ASSERT_TRUE(l.click(tr("gui-app-render-home-menu-3"), WidgetRole::Button));
  const std::string edited = sent + " ✏️" + kFlag;
  for (;;) {
    auto e = l.bob.next_of<ev::MessageEdited>(60s);
    if (e.conversation_id != l.conversation) continue;
    EXPECT_EQ(e.text, edited);
    break;
  }
}

}  // namespace emoji_text_live_test
}  // namespace ravik::gui
