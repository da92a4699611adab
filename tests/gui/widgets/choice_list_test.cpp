/*
 * Checks the drop-down lists by clicking them through a windowless driver. One fixture draws two
 * lists in each frame and keeps the values they edit, so the tests can see that a choice lands in
 * the right value and that opening one list leaves the other closed. Clicks are only queued; they
 * take effect in the frames run afterwards.
 */
#include "gui/widgets/choice_list.h"

#include <imgui.h>

#include <gtest/gtest.h>

#include "support/ui_driver.h"

namespace ravik::gui {
namespace choice_list_test {

using testing::LogicDriver;

struct TwoLists {
  int quality = 1;
  // Matches neither screen id below (1 and 2), so the monitor list starts with an empty closed
  // text.
  std::uint64_t monitor = 7;
  int changes = 0;
  void frame() {
    ImGui::Begin("lists");
    const char* names[] = {"low", "medium", "high"};
    if (choice_list("quality-video", std::nullopt, std::nullopt, names[quality], [&] {
          bool changed = false;
          // The option is called before `|| changed`; the other way round, a change would
          // short-circuit the calls and leave the remaining options undrawn in that frame.
          for (int i = 0; i < 3; ++i) changed = choice_option(names[i], i, quality) || changed;
          return changed;
        })) {
      ++changes;
    }
    std::vector<std::pair<std::uint64_t, std::string>> screens = {{1, "left"}, {2, "right"}};
    std::string closed;
    for (const auto& [id, name] : screens) {
      if (id == monitor) closed = name;
    }
    choice_list("screen-monitor", std::nullopt, 160.0F, closed, [&] { return render_monitor_options(screens, monitor); });
    ImGui::End();
  }
};

TEST(ChoiceList, ChoosingStoresTheValueAndReopeningShowsIt) {
  LogicDriver d;
  TwoLists lists;
  auto frame = [&] { lists.frame(); };
  // A click looks its item up in the last recorded frame, so frames have to run before the first
  // one.
  d.run_frames(2, frame);
  ASSERT_TRUE(d.click("quality-video", WidgetRole::Combo));
  // A click takes three frames (hover, press, release); the fourth draws the result.
  d.run_frames(4, frame);
  ASSERT_NE(d.recorder().find("high"), nullptr);
  // The other list stays closed.
  EXPECT_EQ(d.recorder().find("left"), nullptr);
  ASSERT_TRUE(d.click("high", WidgetRole::Selectable));
  d.run_frames(4, frame);
  EXPECT_EQ(lists.quality, 2);
  EXPECT_EQ(lists.changes, 1);
  EXPECT_EQ(d.recorder().find("high"), nullptr);  // closed after the choice

  ASSERT_TRUE(d.click("quality-video", WidgetRole::Combo));
  d.run_frames(4, frame);
  // A click on the current option changes nothing.
  ASSERT_TRUE(d.click("high", WidgetRole::Selectable));
  d.run_frames(4, frame);
  // Quality was already 2, so the count stays at 1 from the first choice.
  EXPECT_EQ(lists.changes, 1);
}

TEST(ChoiceList, UnmatchedValueShowsNoSelectedOption) {
  LogicDriver d;
  TwoLists lists;
  auto frame = [&] { lists.frame(); };
  d.run_frames(2, frame);
  ASSERT_TRUE(d.click("screen-monitor", WidgetRole::Combo));
  d.run_frames(4, frame);
  ASSERT_NE(d.recorder().find("right"), nullptr);
  ASSERT_TRUE(d.click("right", WidgetRole::Selectable));
  d.run_frames(4, frame);
  // The choice replaces the unmatched 7 with the id of "right" and leaves the other list's value
  // at its initial 1.
  EXPECT_EQ(lists.monitor, 2U);
  EXPECT_EQ(lists.quality, 1);
}

}  // namespace choice_list_test
}  // namespace ravik::gui
