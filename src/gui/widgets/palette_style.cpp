/*
 * Fills a toolkit style from a named palette and keeps beside it the values that ImGuiStyle has no
 * field for: two text colours and the animation time. Those sit in two lists keyed by the style's
 * address, both guarded by extras_mu. apply_theme_palette stores the colours and
 * set_animation_time the time; the getters look them up for the current context's style and fall
 * back when there is no entry. Nothing here removes an entry.
 */
#include "gui/widgets/palette_style.h"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <imgui.h>

#include "gui/state/palette.h"

namespace ravik::gui {

namespace palette_style_parts {

// The colour's own alpha is ignored; opacity comes from the second argument alone.
ImVec4 vec(Rgba c, float alpha = 1.0F) { return ImVec4(c.r / 255.0F, c.g / 255.0F, c.b / 255.0F, alpha); }

struct Extras {
  ImVec4 hot_text, hyperlink;
};

// Values kept per style (each toolkit context has its own; tests run two side by side).
std::mutex extras_mu;
template <class T>
using PerStyle = std::vector<std::pair<const ImGuiStyle*, T>>;

// Replaces the value of a style already listed, so a style has at most one entry however often a
// palette is applied.
template <class T>
void keep_for(PerStyle<T>& all, const ImGuiStyle& style, T value) {
  std::lock_guard lock(extras_mu);
  for (auto& [at, kept] : all) {
    if (at == &style) {
      kept = value;
      return;
    }
  }
  all.emplace_back(&style, value);
}

// Returns a copy made under the lock, because a later emplace_back may move the entries.
template <class T>
std::optional<T> kept_for(const PerStyle<T>& all, const ImGuiStyle& style) {
  std::lock_guard lock(extras_mu);
  for (const auto& [at, kept] : all) {
    if (at == &style) return kept;
  }
  return std::nullopt;
}

// A static inside the function is built on first use, so calls during start-up find it ready.
PerStyle<Extras>& extras() {
  static PerStyle<Extras> all;
  return all;
}
// The animation time, apart from the palette's colours: applying a palette keeps it.
PerStyle<float>& animation_times() {
  static PerStyle<float> all;
  return all;
}

void remember(const ImGuiStyle& style, Extras e) { keep_for(extras(), style, e); }
std::optional<Extras> extras_of(const ImGuiStyle& style) { return kept_for(extras(), style); }

}  // namespace palette_style_parts

// Pass the context's own style object: a copy has another address, and animation_time would not
// find the entry.
void set_animation_time(const ImGuiStyle& style, float seconds) {
  palette_style_parts::keep_for(palette_style_parts::animation_times(), style, seconds);
}

float animation_time() {
  // GetStyle needs a current context, so this test has to come first.
  if (ImGui::GetCurrentContext() == nullptr) return kDefaultAnimationTime;
  return palette_style_parts::kept_for(palette_style_parts::animation_times(), ImGui::GetStyle())
      .value_or(kDefaultAnimationTime);
}

using palette_style_parts::remember;
using palette_style_parts::vec;

void apply_theme_palette(ImGuiStyle& style, std::string_view palette, bool dark) {
  // Start from the toolkit's own style of that theme so nothing accumulates between calls.
  ImGuiStyle base;
  if (dark) {
    ImGui::StyleColorsDark(&base);
  } else {
    ImGui::StyleColorsLight(&base);
  }
  // Every field is overwritten, so sizes scaled earlier must be scaled again. The address stays
  // the same, which keeps the stored animation time attached.
  style = base;
  style.ItemSpacing = ImVec2(8, 8);
  style.FramePadding = ImVec2(10, 6);
  style.WindowPadding = ImVec2(12, 12);
  style.FrameRounding = style.WindowRounding = style.PopupRounding = style.ChildRounding = 8;
  style.GrabRounding = style.TabRounding = style.ScrollbarRounding = 8;

  // Colours not assigned below keep the toolkit's dark or light default, which is why the base
  // follows the theme too.
  StyleColors s = style_colors(palette, dark);
  auto* c = style.Colors;
  c[ImGuiCol_TextDisabled] = vec(s.weak);
  c[ImGuiCol_Text] = vec(s.text);
  c[ImGuiCol_Button] = c[ImGuiCol_FrameBg] = c[ImGuiCol_Header] = vec(s.widget);
  c[ImGuiCol_ScrollbarBg] = vec(s.widget);
  c[ImGuiCol_WindowBg] = vec(s.window);
  c[ImGuiCol_ChildBg] = c[ImGuiCol_PopupBg] = c[ImGuiCol_MenuBarBg] = vec(s.panel);
  c[ImGuiCol_TitleBg] = c[ImGuiCol_TitleBgActive] = c[ImGuiCol_TitleBgCollapsed] = vec(s.panel);
  c[ImGuiCol_TextSelectedBg] = vec(s.selection);
  c[ImGuiCol_CheckMark] = c[ImGuiCol_SliderGrab] = c[ImGuiCol_SliderGrabActive] = vec(s.accent);
  // Hovered and held widgets get a see-through accent over what lies behind them, the held one
  // stronger.
  c[ImGuiCol_ButtonHovered] = c[ImGuiCol_FrameBgHovered] = c[ImGuiCol_HeaderHovered] = vec(s.accent, 0.35F);
  c[ImGuiCol_ButtonActive] = c[ImGuiCol_FrameBgActive] = c[ImGuiCol_HeaderActive] = vec(s.accent, 0.55F);
  c[ImGuiCol_NavHighlight] = vec(s.accent);
  c[ImGuiCol_Separator] = vec(s.widget);
  // The order follows the fields of Extras: hot_text, then hyperlink.
  remember(style, {vec(s.strong), vec(s.accent)});
}

ImVec4 hot_text_colour() {
  const ImGuiStyle& style = ImGui::GetStyle();
  auto e = palette_style_parts::extras_of(style);
  return e ? e->hot_text : style.Colors[ImGuiCol_Text];
}

ImVec4 hyperlink_colour() {
  const ImGuiStyle& style = ImGui::GetStyle();
  auto e = palette_style_parts::extras_of(style);
  return e ? e->hyperlink : style.Colors[ImGuiCol_CheckMark];
}

}  // namespace ravik::gui
