// Texts that users choose (a message, a channel's or a person's name) in the toolkit's widgets:
// the toolkit reads "##" in a label as the start of a hidden id and "###" as a replacement id, so
// these checks read what the toolkit itself drew, through its text log.
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "gui/screens/chat_search.h"
#include "gui/screens/room_controls.h"
#include "gui/screens/sidebar.h"
#include "gui/state/toolkit_text.h"
#include "gui/widgets/choice_list.h"
#include "gui/widgets/widgets.h"
#include "i18n/i18n.h"
#include "support/app_fixture.h"
#include "support/ui_driver.h"

namespace ravik::gui {
namespace user_text_labels_test {

using testing::AppFixture;
using testing::LogicDriver;
namespace ev = backend::event;

common::Uuid id(std::uint8_t n) { return testing::test_uuid(n); }

// Texts holding what the toolkit would take for an id, and plain ones that must stay as they are.
const std::string kTexts[] = {
    "bob: see ticket ##42 tomorrow##hit", "a###b", "release ###", "C#", "##", "#general", "ёлка ## ёж",
};

// The text the toolkit drew from start() on, as the user's bytes. The toolkit ends its log (and
// empties it) at the End() of any window that is not a child, a tooltip's too: read() comes
// before that, inside the window it was started in.
class DrawnText {
 public:
  void start() { ImGui::LogToBuffer(); }
  void read() {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    // Ended early, the log holds nothing of what came after: say so rather than an empty text.
    text_ = g.LogEnabled ? from_toolkit(g.LogBuffer.c_str()) : "(a window ended the log before it was read)";
    ImGui::LogFinish();
  }
  bool holds(std::string_view part) const { return text_.find(part) != std::string::npos; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

TEST(UserTextLabels, WidgetsDrawAndDescribeTheWholeTextAndKeepTheirIds) {
  i18n::set_language("en");
  LogicDriver driver;
  int window = 0;
  for (const auto& text : kTexts) {
    SCOPED_TRACE(text);
    DrawnText drawn;
    std::vector<ImGuiID> ids;
    bool on = false;
    const std::string title_id = "titled" + std::to_string(++window);
    driver.run_frames(2, [&] {
      drawn.start();  // before the title is drawn
      ids.clear();
      ImGui::SetNextWindowSize(ImVec2(900, 400));
      ImGui::Begin(toolkit_title(text, title_id).c_str());
      (void)button(text, "b");
      ids.push_back(ImGui::GetItemID());
      (void)selectable(text, "s", false);
      ids.push_back(ImGui::GetItemID());
      (void)checkbox(text, "c", on);
      ids.push_back(ImGui::GetItemID());
      (void)ImGui::SmallButton(toolkit_label(text).c_str());
      ids.push_back(ImGui::GetItemID());
      (void)choice_list("pick", std::nullopt, 200.0F, text, [&] { return false; });
      drawn.read();
      ImGui::End();
    });
    // The title, the button, the selectable, the checkbox, the small button and the closed list.
    std::size_t count = 0;
    for (std::size_t at = drawn.text().find(text); at != std::string::npos; at = drawn.text().find(text, at + 1)) {
      ++count;
    }
    EXPECT_GE(count, 6U) << drawn.text();
    for (WidgetRole role : {WidgetRole::Button, WidgetRole::Selectable, WidgetRole::Checkbox}) {
      EXPECT_NE(driver.recorder().find(text, role), nullptr);
    }
    // Each widget keeps its own id; none took the text's "###" tail for one.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    ImGuiWindow* titled = ImGui::FindWindowByName(toolkit_title("another title", title_id).c_str());
    ASSERT_NE(titled, nullptr);
    EXPECT_EQ(from_toolkit(titled->Name), text + "###" + title_id);
  }
}

TEST(UserTextLabels, TwoNamesThatDifferBeforeATripleHashAreTwoWidgets) {
  LogicDriver driver;
  ImGuiID first = 0, second = 0;
  driver.run_frames(1, [&] {
    ImGui::Begin("names");
    (void)selectable("anna###x", {}, false);
    first = ImGui::GetItemID();
    (void)selectable("boris###x", {}, false);
    second = ImGui::GetItemID();
    ImGui::End();
  });
  EXPECT_NE(first, second);
}

// The application's real frame with something drawn after it.
struct Window {
  Window() { i18n::set_language("en"); }
  LogicDriver driver;
  AppFixture f;
  DrawnText drawn;
  void frames(const std::function<void()>& also, int n = 3) {
    driver.run_frames(n, [&] {
      f.app().logic();
      f.app().ui();
      also();
    });
  }
};

TEST(UserTextLabels, ASearchHitShowsTheWholeMessageAndItsClickScrolls) {
  for (const auto& text : kTexts) {
    SCOPED_TRACE(text);
    Window w;
    auto& s = w.f.sign_in("anna", {{id(1), "bob"}}, id(9));
    s.selected_conversation = id(1);
    w.f.send(ev::HistoryMessages{id(1), {{10, "note " + text}}});
    s.search_open = true;
    s.search_query = "note";
    auto search = [&] {
      ImGui::Begin("search_host");
      w.drawn.start();
      render_chat_search(s, id(1), "bob");
      w.drawn.read();
      ImGui::End();
    };
    w.frames(search);
    const std::string hit = "bob: note " + text;
    EXPECT_TRUE(w.drawn.holds(hit)) << w.drawn.text();
    const RecordedItem* row = w.driver.recorder().find(hit, WidgetRole::Selectable);
    ASSERT_NE(row, nullptr);
    w.driver.click_at(*row);
    w.frames(search, 4);
    ASSERT_TRUE(s.flash.has_value());
    EXPECT_EQ(s.flash->message_id, 10);
  }
}

TEST(UserTextLabels, AChannelNameIsDrawnWholeAndItsRowOpensIt) {
  i18n::set_language("en");
  for (const auto& text : kTexts) {
    SCOPED_TRACE(text);
    auto [tx, rx] = make_channel<backend::BackendCommand>();
    LogicDriver driver;
    ChatState s;
    s.conversation_list = {{id(20), text}, {id(21), "quiet"}};
    s.server_channels[id(50)] = {{id(20), text, false}, {id(21), "quiet", false}};
    s.channel_server = {{id(20), id(50)}, {id(21), id(50)}};
    DrawnText drawn;
    auto frames = [&](int n) {
      driver.run_frames(n, [&] {
        ImGui::SetNextWindowSize(ImVec2(300, 300));
        ImGui::Begin("channels_host");
        drawn.start();
        render_server_sidebar_channels(s, id(50), 280.0F, tx);
        drawn.read();
        ImGui::End();
      });
    };
    frames(3);
    const std::string row_text = channel_row_text(s, {id(20), text, false}).text;
    EXPECT_NE(row_text.find(text), std::string::npos);
    EXPECT_TRUE(drawn.holds(row_text)) << drawn.text();
    ASSERT_TRUE(driver.click(row_text, WidgetRole::Selectable));
    frames(4);
    EXPECT_EQ(s.selected_conversation, id(20));
  }
}

TEST(UserTextLabels, AParticipantNameInTheRoomStripIsDrawnWholeAndOpensItsVolume) {
  for (const auto& text : kTexts) {
    SCOPED_TRACE(text);
    auto [tx, rx] = make_channel<backend::BackendCommand>();
    LogicDriver driver;
    ParticipantNames names;
    names.user_names[id(2)] = text;
    names.user_names[id(3)] = "carol";
    RoomUiState room;
    room.connected = true;
    room.participants = {{id(2), 0.0F, 1.0F, true}, {id(3), 0.0F, 1.0F, true}};
    RoomStripInput in;
    in.names = &names;
    in.room = &room;
    in.room_encrypted = true;
    DrawnText drawn;
    auto frames = [&](int n) {
      driver.run_frames(n, [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(900, 300));
        ImGui::Begin("strip");
        drawn.start();
        render_room_strip(tx, in);
        drawn.read();
        ImGui::End();
      });
    };
    frames(3);
    const std::string entry = room_participant_text(text, room.participants[0]);
    EXPECT_TRUE(drawn.holds(entry)) << drawn.text();
    ASSERT_TRUE(driver.click(entry, WidgetRole::Button));
    frames(4);
    // The volume popup of that participant, not of the other one, is open.
    EXPECT_NE(driver.recorder().find(format_message("en", "gui-room-volume", {{"name", text}})), nullptr);
    EXPECT_EQ(driver.recorder().find(format_message("en", "gui-room-volume", {{"name", "carol"}})), nullptr);
  }
}

}  // namespace user_text_labels_test
}  // namespace ravik::gui
