#include "gui/widgets/modal.h"

#include <imgui.h>

#include <gtest/gtest.h>

#include "gui/widgets/widgets.h"
#include "support/ui_driver.h"

namespace ravik::gui {
namespace modal_test {

using testing::LogicDriver;

// One dialog as the signed-in frame hosts it: shown while its slot is set, cleared on close.
struct Dialog {
  const char* salt;
  bool closes_on_escape_and_backdrop;
  bool open = true;
  bool with_menu = false;
  void frame() {
    ImGui::Begin("under");
    button("below");
    ImGui::End();
    if (!open) return;
    auto out = show_modal(salt, std::nullopt, closes_on_escape_and_backdrop, [&](bool& close) {
      label("body");
      if (button("Close")) close = true;
      if (with_menu) {
        if (button("menu")) ImGui::OpenPopup("inner");
        if (ImGui::BeginPopup("inner")) {
          label("item");
          ImGui::EndPopup();
        }
      }
    });
    if (out.should_close) open = false;
  }
};

TEST(ModalFrame, EscapeAndBackdropCloseOnlyTheDialogsThatAllowIt) {
  struct Case {
    const char* salt;
    bool allows;
  };
  for (const Case& c : {Case{"voice_confirm_off", true}, Case{"report_dialog", false}}) {
    SCOPED_TRACE(c.salt);
    LogicDriver d;
    Dialog dialog{c.salt, c.allows};
    auto frame = [&] { dialog.frame(); };
    d.run_frames(3, frame);
    ASSERT_NE(d.recorder().find("body"), nullptr);
    d.press_key(ImGui::GetKeyIndex(ImGuiKey_Escape));
    d.run_frames(3, frame);
    EXPECT_EQ(dialog.open, !c.allows);

    dialog.open = true;
    d.run_frames(3, frame);
    // The backdrop: a point of the window outside the dialog.
    RecordedItem corner;
    corner.min_x = corner.max_x = 5;
    corner.min_y = corner.max_y = 5;
    d.click_at(corner);
    d.run_frames(4, frame);
    EXPECT_EQ(dialog.open, !c.allows);
  }
}

TEST(ModalFrame, CloseButtonAlwaysCloses) {
  LogicDriver d;
  Dialog dialog{"forward_dialog", false};
  auto frame = [&] { dialog.frame(); };
  d.run_frames(3, frame);
  ASSERT_TRUE(d.click("Close", WidgetRole::Button));
  d.run_frames(4, frame);
  EXPECT_FALSE(dialog.open);
}

TEST(ModalFrame, EscapeInsideAnOpenMenuLeavesTheDialog) {
  LogicDriver d;
  Dialog dialog{"paste_confirm", true};
  dialog.with_menu = true;
  auto frame = [&] { dialog.frame(); };
  d.run_frames(3, frame);
  ASSERT_TRUE(d.click("menu", WidgetRole::Button));
  d.run_frames(4, frame);
  ASSERT_NE(d.recorder().find("item"), nullptr);
  d.press_key(ImGui::GetKeyIndex(ImGuiKey_Escape));
  d.run_frames(3, frame);
  EXPECT_TRUE(dialog.open);
}

TEST(ModalFrame, TheModalBlocksTheWindowBelow) {
  LogicDriver d;
  Dialog dialog{"image_viewer", true};
  bool clicked_below = false;
  auto frame = [&] {
    ImGui::Begin("under");
    clicked_below = button("below") || clicked_below;
    ImGui::End();
    if (dialog.open) {
      (void)show_modal(dialog.salt, Rgba{0, 0, 0, 200}, true, [](bool&) { label("picture"); });
    }
  };
  d.run_frames(3, frame);
  ASSERT_TRUE(d.click("below", WidgetRole::Button));
  d.run_frames(4, frame);
  EXPECT_FALSE(clicked_below);
}

}  // namespace modal_test
}  // namespace ravik::gui
