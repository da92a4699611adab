/*
 * Drives dialogs drawn with show_modal and ModalLayer through whole frames and checks what closes
 * them and what they keep from reaching the window below. The host structs draw that window first,
 * then the dialogs, and turn should_close into their own open flag, which decides whether the next
 * frame shows the dialog again. A test makes a LogicDriver, runs a few frames so that the widgets
 * are recorded, sends a key or a click, and runs more frames before it reads the flags, since
 * input takes effect in later frames.
 */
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
    // The window below is drawn before this return, so frames can go on after the dialog has
    // closed.
    if (!open) return;
    auto out = show_modal(salt, std::nullopt, closes_on_escape_and_backdrop, [&](bool& close) {
      label("body");
      if (button("Close")) close = true;
      if (with_menu) {
        // OpenPopup runs in the one frame of the click, while BeginPopup is asked in each frame
        // and returns true as long as the popup is open. EndPopup may follow only a true result.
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
    // A dialog that was not drawn would also stay open, so the case that forbids closing needs
    // this proof first.
    ASSERT_NE(d.recorder().find("body"), nullptr);
    d.press_key(ImGui::GetKeyIndex(ImGuiKey_Escape));
    d.run_frames(3, frame);
    EXPECT_EQ(dialog.open, !c.allows);

    // Escape has closed the dialog in the first case, so it is opened again for the click; in the
    // second it is still open.
    dialog.open = true;
    d.run_frames(3, frame);
    // The backdrop: a point of the window outside the dialog.
    RecordedItem corner;
    // Equal minimum and maximum make a rectangle of no size, so the click lands at (5, 5).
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
  // This dialog allows Escape, so it can stay open below only because the popup takes the key
  // first.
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
    // button stands left of the ||, so it is still drawn after a click has been seen; the other
    // order would skip it.
    clicked_below = button("below") || clicked_below;
    ImGui::End();
    if (dialog.open) {
      (void)show_modal(dialog.salt, Rgba{0, 0, 0, 200}, true, [](bool&) { label("picture"); });
    }
  };
  d.run_frames(3, frame);
  // The click finds the button, which is still drawn; what the modal must stop is its effect.
  ASSERT_TRUE(d.click("below", WidgetRole::Button));
  d.run_frames(4, frame);
  EXPECT_FALSE(clicked_below);
}

// Two dialogs open at once, drawn in one layer as the signed-in frame draws its dialogs.
struct TwoDialogs {
  bool lower_open = true, upper_open = true;
  int lower_frames = 0, upper_frames = 0;  // frames in which each body was drawn
  bool clicked_below = false;
  ModalOutcome lower, upper;
  void frame() {
    ImGui::Begin("under");
    clicked_below = button("below") || clicked_below;
    ImGui::End();
    ModalLayer layer;
    if (lower_open) {
      lower = layer.show("image_viewer", Rgba{0, 0, 0, 200}, true, [&](bool& close) {
        ++lower_frames;
        label("lower body");
        if (button("Close lower")) close = true;
      });
      if (lower.should_close) lower_open = false;
    }
    if (upper_open) {
      upper = layer.show("voice_confirm_off", std::nullopt, true, [&](bool& close) {
        ++upper_frames;
        label("upper body");
        if (button("Close upper")) close = true;
      });
      if (upper.should_close) upper_open = false;
    }
  }
};

TEST(ModalLayer, TwoOpenDialogsStayOpenTogetherAndOnlyTheLaterTakesEscape) {
  LogicDriver d;
  TwoDialogs w;
  auto frame = [&] { w.frame(); };
  d.run_frames(2, frame);
  // Two frames let both dialogs appear; from then on 6 frames must add exactly 6 to both counters.
  const int lower_before = w.lower_frames, upper_before = w.upper_frames;
  d.run_frames(6, frame);
  // Neither closes the other: both bodies are drawn in every frame.
  EXPECT_EQ(w.lower_frames - lower_before, 6);
  EXPECT_EQ(w.upper_frames - upper_before, 6);
  EXPECT_NE(d.recorder().find("lower body"), nullptr);
  EXPECT_NE(d.recorder().find("upper body"), nullptr);
  EXPECT_TRUE(w.upper.topmost);
  EXPECT_FALSE(w.lower.topmost);

  d.press_key(ImGui::GetKeyIndex(ImGuiKey_Escape));
  d.run_frames(3, frame);
  // The first Escape takes the upper dialog, which makes the lower one topmost; the second Escape
  // then takes that.
  EXPECT_FALSE(w.upper_open);
  EXPECT_TRUE(w.lower_open);
  EXPECT_TRUE(w.lower.topmost);
  d.press_key(ImGui::GetKeyIndex(ImGuiKey_Escape));
  d.run_frames(3, frame);
  EXPECT_FALSE(w.lower_open);
}

TEST(ModalLayer, ClosingTheLowerDialogLeavesTheUpperOpen) {
  LogicDriver d;
  TwoDialogs w;
  auto frame = [&] { w.frame(); };
  d.run_frames(3, frame);
  // The lower dialog's own button lies under the upper one's backdrop: it is closed as its slot
  // would be, from outside.
  w.lower_open = false;
  d.run_frames(3, frame);
  ASSERT_NE(d.recorder().find("upper body"), nullptr);
  ASSERT_TRUE(d.click("Close upper", WidgetRole::Button));
  d.run_frames(4, frame);
  EXPECT_FALSE(w.upper_open);
  EXPECT_EQ(d.recorder().find("upper body"), nullptr);
}

// A dialog whose subject went away is no longer shown, without a close of its own: the very
// next click reaches the window below.
TEST(ModalLayer, ADialogLeftUnshownNoLongerBlocksTheWindow) {
  for (bool both : {false, true}) {
    SCOPED_TRACE(both ? "two dialogs, the upper left unshown" : "one dialog");
    LogicDriver d;
    TwoDialogs w;
    // False leaves the upper dialog alone on the window; true puts the lower one between them.
    w.lower_open = both;
    auto frame = [&] { w.frame(); };
    d.run_frames(3, frame);
    ASSERT_NE(d.recorder().find("upper body"), nullptr);
    w.upper_open = false;
    d.run_frames(2, frame);
    if (both) {
      ASSERT_TRUE(d.click("Close lower", WidgetRole::Button));
      d.run_frames(4, frame);
      EXPECT_FALSE(w.lower_open) << "the lower dialog takes the click at once";
    }
    ASSERT_TRUE(d.click("below", WidgetRole::Button));
    d.run_frames(4, frame);
    EXPECT_TRUE(w.clicked_below);
  }
}

}  // namespace modal_test
}  // namespace ravik::gui
