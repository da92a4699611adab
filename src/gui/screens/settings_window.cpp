/*
 * Draws the settings window frame by frame, with a list of groups on the left and the chosen
 * group's controls on the right. The chosen group lives in ChatState: the list writes it and the
 * body, drawn afterwards, reads it in the same frame. Device choices are edited in a local copy
 * that render_settings_window compares with the original once the window is closed off, and only a
 * difference is applied and saved. Palette and quality choices take effect where they are clicked
 * and are saved from inside their own groups. The text helpers at the top serve this window's
 * groups and the notifications group alike.
 */
#include "gui/screens/settings_window.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <utility>

#include <imgui.h>
#include <imgui_internal.h>

#include "core/voice/opus_codec.h"
#include "core/voice/video_quality.h"
#include "gui/state/fonts.h"
#include "gui/state/profiles.h"
#include "gui/state/settings_files.h"
#include "gui/screens/sign_in_helpers.h"
#include "gui/widgets/choice_list.h"
#include "gui/state/accessibility.h"
#include "gui/widgets/widgets.h"
#include "gui/screens/node_admin_panel.h"
#include "gui/widgets/paint.h"
#include "gui/screens/settings_parts.h"
#include "i18n/i18n.h"

namespace ravik::gui {

namespace settings_parts {

void strong_label(std::string_view text) {
  // The result tells whether a font was really pushed. Popping without a push would unbalance
  // ImGui's font stack.
  bool bold = push_bold_font();
  label(text);
  if (bold) ImGui::PopFont();
}

void small_label(std::string_view text) {
  ImFont* small = fonts().small;
  // Without a small face the text is drawn in the current font, and the pop below is skipped by
  // the same test.
  if (small != nullptr) ImGui::PushFont(small);
  // A wrap position of 0 wraps at the right end of the content region.
  ImGui::PushTextWrapPos(0);
  label(text);
  ImGui::PopTextWrapPos();
  if (small != nullptr) ImGui::PopFont();
}

void coloured_label(std::string_view text, Rgba colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, im_vec4(colour));
  ImGui::PushTextWrapPos(0);
  label(text);
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

void save_bool(const ChatState& s, std::string_view member, bool value) {
  // The value is passed on as JSON text, so a boolean goes in as a bare word while the palette
  // name below brings its own quotes.
  save_appearance_setting_in(profile_dir(s.profile_key), member, value ? "true" : "false");
}

}  // namespace settings_parts

namespace settings_window_parts {

using namespace settings_parts;
namespace cmd = backend::command;

constexpr std::string_view kVersion = "1.4.2";
constexpr float kGroupListWidth = 170.0F;
constexpr float kGroupRowHeight = 26.0F;
constexpr float kBodyMinWidth = 500.0F;
constexpr float kWindowWidth = 720.0F;
// In a window too narrow for the usual columns the body keeps room for the device pickers and
// the group list gives up width first, down to what its names need.
constexpr float kBodyNarrowest = 320.0F, kGroupListNarrowest = 120.0F;
constexpr float kDevicePickerWidth = 300.0F;
constexpr float kQualityPickerWidth = 160.0F;
constexpr float kPalettePadX = 10.0F, kPalettePadY = 4.0F;

struct GroupEntry {
  SettingsGroup group;
  std::string_view label;
};
// The order here is the order of the rows. The labels are translation keys, looked up on each draw
// so that a change of language shows at once.
constexpr std::array kGroups = {
    GroupEntry{SettingsGroup::Profile, "gui-settings-group-profile"},
    GroupEntry{SettingsGroup::Appearance, "gui-settings-group-appearance"},
    GroupEntry{SettingsGroup::AudioVideo, "gui-settings-group-av"},
    GroupEntry{SettingsGroup::Notifications, "gui-settings-group-notifications"},
    GroupEntry{SettingsGroup::Devices, "gui-settings-group-devices"},
    GroupEntry{SettingsGroup::Security, "gui-settings-group-security"},
    GroupEntry{SettingsGroup::Node, "gui-settings-group-node"},
};

void render_settings_group_list(bool admin, SettingsGroup& group, float width) {
  ImGui::Dummy(ImVec2(width, 0));
  for (const auto& entry : kGroups) {
    // The node's row is left out for everyone without admin data; render_settings_window moves the
    // selection off that group in the same case.
    if (entry.group == SettingsGroup::Node && !admin) continue;
    bool selected = entry.group == group;
    std::string text = to_toolkit(std::string(tr(entry.label)) + "##settings_group");
    HotText hot(text);
    // `group` refers to the state's own field, so the body drawn later in this frame already shows
    // the new group. The highlight was decided before the click and follows one frame later.
    if (ImGui::Selectable(text.c_str(), selected, 0, ImVec2(width, kGroupRowHeight))) group = entry.group;
    describe_last_item(WidgetRole::Selectable, tr(entry.label));
    serve_last_item_as(AccessibleKind::PageTab, selected);
  }
}

void render_profile_group(const ChatState& s) {
  strong_label(tr("gui-settings-group-profile"));
  ImGui::Dummy(ImVec2(0, 4));
  label(s.username);
  small_label(screen_text("gui-settings-app-version", {{"version", std::string(kVersion)}}));
}

// Both name and colours must agree. A palette that has the name but other colours is not shown as
// selected, so a click on it still applies the stock colours.
bool palette_matches(const ThemePalette& a, const ThemePalette& b) { return a.name == b.name && a.colors == b.colors; }

// Returns a translation key, not the text itself. A name that matches none of the three falls
// through to the last key.
std::string_view palette_label(std::string_view key) {
  if (key == "graphite") return "gui-app-render-settings-window-graphite";
  if (key == "slate") return "gui-app-render-settings-window-slate";
  if (key == "blue") return "gui-app-render-settings-window-24";
  return "gui-app-render-settings-window-23";
}

void render_settings_theme_choices(ChatState& s) {
  bool first = true;
  for (const auto& p : theme_palettes()) {
    if (!first) ImGui::SameLine();
    first = false;
    bool selected = palette_matches(p, s.palette);
    std::string text = std::string(tr(palette_label(p.name))) + "##palette_" + std::string(p.name);
    std::string_view shown = tr(palette_label(p.name));
    // Only the visible text is measured, without the ID part after "##". With the padding added on
    // both sides, a text of 50 by 13 gives an item of 70 by 21.
    ImVec2 size = ImGui::CalcTextSize(to_toolkit(shown).c_str());
    size = ImVec2(size.x + 2 * kPalettePadX, size.y + 2 * kPalettePadY);
    // Centres the text in the padded item. The style is popped right after the item so that other
    // Selectables keep their alignment.
    ImGui::PushStyleVar(ImGuiStyleVar_SelectableTextAlign, ImVec2(0.5F, 0.5F));
    const std::string item = to_toolkit(text);
    bool clicked = false;
    {
      HotText hot(item);
      clicked = ImGui::Selectable(item.c_str(), selected, 0, size);
    }
    ImGui::PopStyleVar();
    // A click on the palette already in use is ignored, which spares a write to the file.
    if (clicked && !selected) {
      s.palette = p;
      // The member is a JSON string, so the quotes are part of the value handed over.
      save_appearance_setting_in(profile_dir(s.profile_key), "palette", "\"" + std::string(p.name) + "\"");
    }
    describe_last_item(WidgetRole::Selectable, shown);
    serve_last_item_as(AccessibleKind::Radio, selected);
    if (selected) {
      // The frame is drawn around the last item's rectangle, so no other item may be submitted
      // between the Selectable and this call.
      ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                          ImGui::GetColorU32(ImGuiCol_ButtonActive), 3.0F);
    }
  }
}

// An empty `choice` stands for the first option, which names no device. The result is true only
// when the choice really changed, not when the current one was clicked again.
bool render_settings_device_options(std::optional<std::string>& choice, const std::vector<std::string>& names) {
  bool changed = false;
  // The option is the left operand because it has to be drawn even when the test on `choice`
  // fails.
  if (choice_option_clicked(tr("gui-app-render-settings-window-8"), !choice.has_value()) && choice) {
    choice.reset();
    changed = true;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    bool selected = choice == names[i];
    // The index serves as the ID, so two devices that report the same name do not collide in
    // ImGui.
    ImGui::PushID(static_cast<int>(i));
    if (choice_option_clicked(names[i], selected) && !selected) {
      choice = names[i];
      changed = true;
    }
    ImGui::PopID();
  }
  return changed;
}

void render_settings_device_picker(std::string_view text, std::string_view salt, std::optional<std::string>& choice,
                                   const std::vector<std::string>& names) {
  ImGui::AlignTextToFramePadding();
  label(text);
  same_line_if_fits(kDevicePickerWidth);
  // The stored name is shown as it is, even when the device is no longer among `names`.
  std::string closed = choice ? *choice : std::string(tr("gui-app-render-settings-window-8"));
  // The list is at most 300 wide and shrinks to the space left in a narrow body. The options write
  // straight into the caller's `choice`, so the returned flag is not needed here.
  choice_list(salt, std::nullopt, std::min(kDevicePickerWidth, ImGui::GetContentRegionAvail().x), closed,
              [&] { return render_settings_device_options(choice, names); });
}

bool render_quality_options(std::uint8_t& level) {
  static constexpr std::array<std::string_view, 3> kLabels = {"gui-quality-low", "gui-quality-medium",
                                                              "gui-quality-high"};
  bool changed = false;
  // The option comes before `|| changed` on purpose: in the other order a change would cut the
  // evaluation short and the remaining options would not be drawn in that frame.
  for (std::uint8_t v = 0; v < kLabels.size(); ++v) changed = choice_option(tr(kLabels[v]), v, level) || changed;
  return changed;
}

// The level's picker: true when the user chose another level, which is then in force.
bool quality_combo(std::string_view salt, std::uint8_t level, void (*set)(std::uint8_t)) {
  static constexpr std::array<std::string_view, 3> kLabels = {"gui-quality-low", "gui-quality-medium",
                                                              "gui-quality-high"};
  // The options write into this copy, so `level` still holds the old value for the comparison
  // below.
  std::uint8_t chosen = level;
  // at() throws when the index is out of range, so a level above 2 is shown with the last label. A
  // level of 7, for instance, reads as the third one.
  bool changed = choice_list(salt, std::nullopt, kQualityPickerWidth, tr(kLabels.at(std::min<std::uint8_t>(level, 2))),
                             [&] { return render_quality_options(chosen); });
  if (!changed || chosen == level) return false;
  set(chosen);
  return true;
}

// `changed` is only ever raised here, never cleared, so both rows can share one flag and the
// caller saves once.
void render_settings_quality_row(bool video, bool& changed) {
  ImGui::AlignTextToFramePadding();
  label(tr(video ? "gui-quality-video" : "gui-quality-audio"));
  ImGui::SameLine();
  bool now = video ? quality_combo("quality-video", static_cast<std::uint8_t>(voice::video_quality()),
                                   voice::set_video_quality)
                   : quality_combo("quality-audio", voice::voice_quality(), voice::set_voice_quality);
  if (now) changed = true;
}

}  // namespace settings_window_parts

void render_appearance_group(ChatState& s) {
  using namespace settings_window_parts;
  strong_label(tr("gui-app-render-settings-window-22"));
  render_settings_theme_choices(s);
  ImGui::Dummy(ImVec2(0, 6));
  language_picker();
}

void render_audio_video_group(ChatState& s, voice::PreferredDevices& devices) {
  using namespace settings_window_parts;
  strong_label(tr("gui-app-render-settings-window-5"));
  ImGui::Dummy(ImVec2(0, 4));
  // Both pickers change only this frame's `devices`; render_settings_window applies and saves them
  // after the window is done.
  render_settings_device_picker(tr("gui-app-render-settings-window-6"), "mic", devices.input, s.audio_inputs);
  render_settings_device_picker(tr("gui-app-render-settings-window-7"), "speaker", devices.output, s.audio_outputs);
  ImGui::Dummy(ImVec2(0, 4));
  small_label(tr("gui-app-render-settings-window-9"));
  ImGui::Dummy(ImVec2(0, 6));
  strong_label(tr("gui-quality-title"));
  bool quality_changed = false;
  render_settings_quality_row(true, quality_changed);
  render_settings_quality_row(false, quality_changed);
  small_label(tr("gui-quality-hint"));
  // By now the new levels are already in force through the setters, and this call only makes them
  // last.
  if (quality_changed) save_quality();
}

void render_settings_window_body(ChatState& s, const Sender<backend::BackendCommand>& commands,
                                 voice::PreferredDevices& devices) {
  using namespace settings_window_parts;
  // There is no default branch, so a group added to the enum draws an empty body until it gets a
  // case here.
  switch (s.settings_group) {
    case SettingsGroup::Profile: render_profile_group(s); break;
    case SettingsGroup::Appearance: render_appearance_group(s); break;
    case SettingsGroup::AudioVideo: render_audio_video_group(s, devices); break;
    case SettingsGroup::Notifications: render_notifications_group(s, commands); break;
    case SettingsGroup::Devices: render_devices_group(s, commands); break;
    case SettingsGroup::Security: render_security_group(s, commands); break;
    case SettingsGroup::Node: render_node_admin(s, commands); break;
  }
}

void render_settings_window(ChatState& s, const Sender<backend::BackendCommand>& commands) {
  using namespace settings_window_parts;
  if (!s.settings_open) return;
  // Kept unchanged for the comparison at the end, while the pickers edit the second copy.
  const voice::PreferredDevices before = voice::preferred_devices();
  voice::PreferredDevices devices = before;
  ImGuiIO& io = ImGui::GetIO();
  const ImGuiStyle& style = ImGui::GetStyle();
  // A short window keeps the title bar and the padding in view as well.
  const float height_limit =
      std::min(io.DisplaySize.y * 0.85F, io.DisplaySize.y - 2 * style.DisplaySafeAreaPadding.y -
                                             ImGui::GetFrameHeight() - 2 * style.WindowPadding.y - 1);
  // On a viewport narrower than 720 the window takes the width of the work area instead.
  const float window_width = std::min(kWindowWidth, ImGui::GetMainViewport()->WorkSize.x);
  // The two columns share what the window's padding and the separator between them leave.
  const float columns = window_width - 2 * style.WindowPadding.x - 2 * style.ItemSpacing.x - 1;
  // With padding and spacing of 8, a window of 720 leaves 687, and the list keeps its 170. A
  // window of 480 leaves 447; the body would get 277, below its 320, so the list shrinks to 127.
  // It never goes under 120, and from there on the body gives way.
  const float list_width = columns - kGroupListWidth >= kBodyNarrowest
                               ? kGroupListWidth
                               : std::max(kGroupListNarrowest, columns - kBodyNarrowest);
  place_floating_window(window_width, s.server_settings && s.server_settings->open);
  ImGui::SetNextWindowSize(ImVec2(window_width, 0), ImGuiCond_FirstUseEver);
  // After "###" only the last part counts for the ID, so the window stays the same one when the
  // language changes its title.
  std::string title = std::string(tr("gui-app-render-settings-window-1")) + "###settings_window";
  bool open = true;
  constexpr ImGuiWindowFlags kFlags =
      ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize;
  if (ImGui::Begin(to_toolkit(title).c_str(), &open, kFlags)) {
    keep_window_on_screen();
    // The flag is raised before sending, so the request goes out once and not on every frame.
    if (!s.admin_panel_requested) {
      s.admin_panel_requested = true;
      (void)commands.send(cmd::FetchAdminPanel{});
    }
    // The snapshot's presence is what marks the user as an admin in this window.
    const bool admin = s.admin_snapshot != nullptr;
    // Has to happen before the list and the body are drawn, or the body would show the node group
    // without its data.
    if (s.settings_group == SettingsGroup::Node && !admin) s.settings_group = SettingsGroup::Profile;
    // The group turns the whole list into one item, so SameLine puts the separator beside all of
    // it and not beside the last row.
    ImGui::BeginGroup();
    render_settings_group_list(admin, s.settings_group, list_width);
    ImGui::EndGroup();
    ImGui::SameLine();
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    ImGui::SameLine();
    ImGui::BeginGroup();
    // The body takes what the window may still grow by, up to its usual width.
    const float body_width = std::min(kBodyMinWidth + 20, window_width - style.WindowPadding.x -
                                                              (ImGui::GetCursorScreenPos().x - ImGui::GetWindowPos().x));
    // The column follows its content up to the limit and scrolls beyond it; the content's
    // height is known only after drawing, so the last frame's height sizes this frame's area.
    ImGuiStorage* memory = ImGui::GetStateStorage();
    const ImGuiID height_id = ImGui::GetID("settings_body_height");
    // The first frame has no stored height and uses the limit. With a limit of 600, content of 300
    // then gives an area of 300, and content of 900 stays at 600 and scrolls.
    const float body_height = std::min(memory->GetFloat(height_id, height_limit), height_limit);
    // ImGui reads a child height of 0 as "all that is left", hence the minimum of 1.
    ImGui::BeginChild("settings_body", ImVec2(body_width, std::max(body_height, 1.0F)), false,
                      ImGuiWindowFlags_NoSavedSettings);
    // In the usual body of 520 the text wraps at 500.
    ImGui::PushTextWrapPos(body_width - 20);
    render_settings_window_body(s, commands, devices);
    ImGui::PopTextWrapPos();
    // Read inside the child, where the cursor counts from the top of the content, scrolled parts
    // included. After EndChild it would belong to the outer window.
    const float content = ImGui::GetCursorPosY();
    ImGui::EndChild();
    ImGui::EndGroup();
    // State storage belongs to the current window. Writing after EndChild puts the height into the
    // same storage it was read from above.
    ImGui::GetStateStorage()->SetFloat(height_id, content);
  }
  // End has to be called even when Begin returned false, so it stands outside the block.
  ImGui::End();
  // The close button clears only `open`. Combining both keeps the window closed if drawing the
  // body has already cleared the state's flag.
  s.settings_open = s.settings_open && open;
  // Comparing first means that the devices are set and the file is written only in a frame with a
  // new choice.
  if (devices != before) {
    voice::set_preferred_devices(devices.input, devices.output);
    save_audio_devices_in(profile_dir(s.profile_key), SavedDevices{devices.input, devices.output});
  }
}

}  // namespace ravik::gui
