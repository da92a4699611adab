// The window from its smallest size up, in English and Russian, on the real renderer: every
// control of the sign-in form, the signed-in window, the new conversation form and Settings lies
// inside the window and apart from the others, and a message can be typed and sent at each size.
// The pictures go to build/screenshots/.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "gui/state/toolkit_text.h"
#include "i18n/i18n.h"
#include "support/rendered_app.h"

namespace ravik::gui {
namespace window_sizes_render_test {

namespace ev = backend::event;

common::Uuid uid(std::uint8_t n) {
  common::Uuid u{};
  u.bytes[0] = static_cast<std::uint8_t>(n * 29);
  u.bytes[15] = n;
  return u;
}

struct Box {
  float min_x, min_y, max_x, max_y;
  bool empty() const { return max_x - min_x < 1.0F || max_y - min_y < 1.0F; }
  Box clip(const Box& o) const {
    return {std::max(min_x, o.min_x), std::max(min_y, o.min_y), std::min(max_x, o.max_x), std::min(max_y, o.max_y)};
  }
  bool holds(const Box& o) const {
    constexpr float e = 1.0F;
    return o.min_x >= min_x - e && o.min_y >= min_y - e && o.max_x <= max_x + e && o.max_y <= max_y + e;
  }
};

std::string describe(const RecordedItem& i) {
  return fmt::format("\"{}\" in {} at ({:.0f},{:.0f})-({:.0f},{:.0f})", i.label, i.window, i.min_x, i.min_y, i.max_x,
                     i.max_y);
}

// What a person cannot reach or read in the last frame: an item beyond its window's visible part
// that no scrolling brings into view, a window beyond the screen, two items over each other.
std::vector<std::string> layout_faults(const WidgetRecorder& recorder) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const Box screen{vp->Pos.x, vp->Pos.y, vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y};
  std::vector<std::string> faults;
  struct Seen {
    const RecordedItem* item;
    Box visible;
    const ImGuiWindow* root;
  };
  std::vector<Seen> seen;
  std::vector<const ImGuiWindow*> beyond;
  for (const auto& item : recorder.items()) {
    const Box box{item.min_x, item.min_y, item.max_x, item.max_y};
    if (box.empty()) continue;
    const ImGuiWindow* w = ImGui::FindWindowByName(to_toolkit(item.window).c_str());
    if (w == nullptr || !w->WasActive) continue;
    if (!screen.holds(Box{w->Pos.x, w->Pos.y, w->Pos.x + w->Size.x, w->Pos.y + w->Size.y}) &&
        std::find(beyond.begin(), beyond.end(), w) == beyond.end()) {
      beyond.push_back(w);
      faults.push_back(fmt::format("window {} at ({:.0f},{:.0f}) sized {:.0f}x{:.0f} lies beyond the screen", item.window,
                                   w->Pos.x, w->Pos.y, w->Size.x, w->Size.y));
    }
    // The window's view (its padding included) within each window around it.
    Box inner = screen;
    for (const ImGuiWindow* p = w; p != nullptr; p = p->ParentWindow) {
      inner = inner.clip(Box{p->InnerRect.Min.x, p->InnerRect.Min.y, p->InnerRect.Max.x, p->InnerRect.Max.y});
    }
    bool scrolls_x = false, scrolls_y = false;
    // Reachable by scrolling: a shown scroll bar, or the wheel over a window taller than its view.
    for (const ImGuiWindow* p = w; p != nullptr; p = p->ParentWindow) {
      scrolls_x = scrolls_x || p->ScrollbarX;
      scrolls_y = scrolls_y || p->ScrollbarY ||
                  (p->ScrollMax.y > 0 && (p->Flags & ImGuiWindowFlags_NoScrollWithMouse) == 0);
    }
    // A selectable reaches half the item spacing past its row on each side.
    const ImVec2 reach = item.role == WidgetRole::Selectable
                             ? ImVec2(ImGui::GetStyle().ItemSpacing.x * 0.5F + 1, ImGui::GetStyle().ItemSpacing.y * 0.5F + 1)
                             : ImVec2(1, 1);
    const bool out_x = box.min_x < inner.min_x - reach.x || box.max_x > inner.max_x + reach.x;
    const bool out_y = box.min_y < inner.min_y - reach.y || box.max_y > inner.max_y + reach.y;
    if ((out_x && !scrolls_x) || (out_y && !scrolls_y)) faults.push_back("cut off: " + describe(item));
    Box visible = box.clip(inner).clip(screen);
    if (!visible.empty()) seen.push_back({&item, visible, w->RootWindow});
  }
  for (std::size_t a = 0; a < seen.size(); ++a) {
    for (std::size_t b = a + 1; b < seen.size(); ++b) {
      if (seen[a].root != seen[b].root || seen[a].item->id == seen[b].item->id) continue;
      const Box& p = seen[a].visible;
      const Box& q = seen[b].visible;
      // A label drawn on a row or a button is part of it.
      if (p.holds(q) || q.holds(p)) continue;
      Box both = p.clip(q);
      if (both.max_x - both.min_x > 1.0F && both.max_y - both.min_y > 1.0F) {
        faults.push_back("overlap: " + describe(*seen[a].item) + " and " + describe(*seen[b].item));
      }
    }
  }
  return faults;
}

struct SizedApp : testing::RenderedApp {
  SizedApp(int w, int h) : RenderedApp(w, h) {}
  void send(backend::BackendEvent e) { ASSERT_TRUE(events->send(std::move(e))); }
  void populate() {
    send(ev::SignedIn{{{uid(1), "bob"}, {uid(2), "carol"}, {uid(3), "team"}, {uid(20), "general"}},
                      "anna",
                      "anna@node",
                      uid(9)});
    frames(1);
    send(ev::UsernameDisplayNames{{{"bob", "Bob Stone"}, {"carol", "Carol Diaz"}}});
    send(ev::HistoryMessages{uid(1), {{1, "See you at the station at nine"}, {2, "(вы) Fine, I'll be there"}}});
    send(ev::Servers{{{uid(50), "Book club", "member", false, true}}});
    send(ev::ServerChannels{{{uid(20), "general", false}}, uid(50)});
    frames(3);
  }
  void settle() { frames(6); }
  void expect_laid_out(std::string_view where) {
    settle();
    for (const auto& f : layout_faults(driver.recorder())) ADD_FAILURE() << at << " " << where << ": " << f;
  }
  std::string at;
};

struct Size {
  int w, h;
};

TEST(WindowSizesRender, EveryScreenFitsFromTheSmallestSizeUpInBothLanguages) {
  for (Size size : {Size{480, 360}, Size{640, 480}, Size{800, 600}, Size{1920, 1080}}) {
    for (std::string_view lang : {"en", "ru"}) {
      const std::string at = fmt::format("{}x{}-{}", size.w, size.h, lang);
      SCOPED_TRACE(at);
      SizedApp r(size.w, size.h);
      ASSERT_TRUE(r.driver.ok());
      r.at = at;
      i18n::set_language(lang);
      r.settle();
      ASSERT_EQ(ImGui::GetMainViewport()->Size.x, static_cast<float>(size.w));
      r.expect_laid_out("sign-in");
      if (size.w <= 640) r.shot("window-sign-in-" + at);

      r.populate();
      r.chat().selected_conversation = uid(1);
      r.expect_laid_out("conversation");
      ASSERT_TRUE(r.driver.click("composer", WidgetRole::TextField));
      r.frames(3);
      r.driver.type("on my way");
      r.frames(3);
      ASSERT_TRUE(r.driver.click(tr("gui-app-render-chat-41"), WidgetRole::Button));
      r.frames(3);
      bool sent = false;
      while (auto c = r.commands->try_recv()) {
        if (const auto* t = std::get_if<backend::command::SendText>(&*c)) sent = sent || t->text == "on my way";
      }
      EXPECT_TRUE(sent) << at;
      if (size.w <= 640) r.shot("window-" + at);

      r.chat().open_server = uid(50);
      r.chat().selected_conversation = uid(20);
      r.expect_laid_out("server channel");
      if (size.w <= 640) r.shot("window-server-" + at);
      r.chat().open_server.reset();
      r.chat().selected_conversation = uid(1);

      r.chat().new_conversation_open = true;
      r.chat().new_conversation_input = "carol, dave";
      r.chat().user_exists = {{"carol", true}, {"dave", false}};
      r.expect_laid_out("new conversation form");
      if (size.w <= 640) r.shot("window-new-conversation-" + at);
      r.chat().new_conversation_open = false;

      r.chat().settings_open = true;
      for (SettingsGroup g : {SettingsGroup::Profile, SettingsGroup::Appearance, SettingsGroup::AudioVideo,
                              SettingsGroup::Notifications, SettingsGroup::Devices, SettingsGroup::Security}) {
        r.chat().settings_group = g;
        r.expect_laid_out(fmt::format("settings group {}", static_cast<int>(g)));
      }
      if (size.w <= 640) r.shot("window-settings-" + at);
    }
  }
}

}  // namespace window_sizes_render_test
}  // namespace ravik::gui
