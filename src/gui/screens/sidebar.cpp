/*
 * Draws the left column in one of two modes: the searchable list of conversations, or the channels
 * of the open server. Each row is first worked out as plain data from ChatState and then drawn
 * from it, and a click writes the selected conversation back there. Everything here runs on every
 * frame, so requests to the backend are noted in ChatState to keep them from being repeated. What
 * must survive between frames for drawing alone, such as a list's height or an animation's start,
 * is kept in ImGui's window storage. Moving parts ask for the next frame through repaint_soon.
 */
#include "gui/screens/sidebar.h"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <numbers>

#include <fmt/core.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "common/text.h"
#include "gui/state/chat_style.h"
#include "gui/state/markup.h"
#include "gui/state/accessibility.h"
#include "gui/widgets/widgets.h"
#include "gui/screens/avatars.h"
#include "gui/screens/channel_create.h"
#include "gui/screens/home_menu.h"
#include "gui/screens/member_utils.h"
#include "gui/screens/room_marks.h"
#include "gui/screens/new_conversation_form.h"
#include "gui/widgets/paint.h"
#include "gui/widgets/palette_style.h"
#include "i18n/i18n.h"

namespace ravik::gui {

namespace {

namespace cmd = backend::command;

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// True for the room the user is in and for a conversation with at least one known speaker. An
// entry whose speaker collection is empty does not count.
bool in_room(const ChatState& s, const Uuid& conversation) {
  if (s.room && s.room->conversation_id == conversation) return true;
  auto it = s.room_speakers.find(conversation);
  return it != s.room_speakers.end() && !it->second.empty();
}

StyleColors theme(const ChatState& s) { return style_colors(s.palette.name, true); }

// --- home list --------------------------------------------------------------------------

float unread_bump_scale(const Uuid& conversation, std::uint64_t unread) {
  // Three values are kept for each conversation: whether it was seen, its last count and the start
  // of its animation. Their IDs depend on the current window and ID stack, so a conversation's
  // calls must come from the same place in the tree.
  ImGuiStorage* memory = ImGui::GetStateStorage();
  std::string key = "unread-bump" + conversation.to_string();
  ImGuiID count_id = ImGui::GetID((key + "/count").c_str());
  ImGuiID start_id = ImGui::GetID((key + "/start").c_str());
  auto now = static_cast<float>(ImGui::GetTime());
  bool seen = memory->GetInt(ImGui::GetID((key + "/seen").c_str()), 0) != 0;
  // On the first sight the start lies infinitely far back, so the messages already unread when the
  // list appears do not set off the animation.
  float start = seen ? memory->GetFloat(start_id) : -INFINITY;
  // Only a rising count restarts the bump; reading messages lowers it without any movement.
  if (seen && static_cast<std::uint64_t>(memory->GetInt(count_id)) < unread) start = now;
  memory->SetInt(ImGui::GetID((key + "/seen").c_str()), 1);
  // The storage holds an int, so the count is capped at 1073741824 to keep the conversion in
  // range.
  memory->SetInt(count_id, static_cast<int>(std::min<std::uint64_t>(unread, 1U << 30)));
  memory->SetFloat(start_id, start);
  float t = (now - start) / 0.35F;
  // Half a sine wave over 0.35 seconds. A count that rises at 10.0 s gives the full 1.3 at 10.175
  // s and is back at 1 by 10.35 s. An animation time of zero turns the effect off.
  if (t >= 0.0F && t < 1.0F && animation_time() > 0.0F) return 1.0F + 0.3F * std::sin(std::numbers::pi_v<float> * t);
  return 1.0F;
}

void paint_conversation_row(ChatState& s, const HomeEntry& e, const ConversationRow& row, ImVec2 min, float width,
                            bool hovered) {
  // The row is painted with the draw list alone and does not move the cursor. Its height of 58 has
  // to match the invisible button that render_home_sidebar_list lays out for it.
  ImDrawList* painter = ImGui::GetWindowDrawList();
  StyleColors colours = theme(s);
  ImVec2 max(min.x + width, min.y + 58.0F);
  if (row.selected) {
    painter->AddRectFilled(min, max, im_colour(colours.selection), 8.0F);
  } else if (hovered) {
    painter->AddRectFilled(min, max, im_colour(scaled(style_rgba(ImGuiCol_HeaderHovered), 0.5F)), 8.0F);
  }
  // Avatar.
  ImVec2 a0(min.x + 6, min.y + 7), a1(min.x + 50, min.y + 51);
  // The avatar is a square of 44, so its centre lies at 28, 29 from the row's corner, and the
  // radius of 22 makes it a full circle.
  ImVec2 ac((a0.x + a1.x) * 0.5F, (a0.y + a1.y) * 0.5F);
  // The first match wins: the peer's picture, then the badge for the entry whose label equals the
  // translated self-notes text, then the initials on a colour picked by conversation.
  const TextureId* picture = nullptr;
  if (row.peer) {
    if (auto it = s.user_avatars.find(*row.peer); it != s.user_avatars.end()) picture = &it->second;
  }
  if (picture != nullptr) {
    painter->AddImageRounded(im_texture(*picture), a0, a1, ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE, 22.0F);
  } else if (e.label == tr("gui-self-notes-label")) {
    paint_badge_icon(painter, a0.x, a0.y, a1.x, a1.y, colours.selection);
  } else {
    AvatarColors ac_colours = avatar_palette_entry(e.conversation_id);
    painter->AddCircleFilled(ac, 22.0F, im_colour(ac_colours.fill), 48);
    paint_text_centred(painter, ac, 17.0F, im_colour(ac_colours.text), initials(e.label));
  }
  // Text column.
  float left = min.x + 60.0F;
  float right = max.x - 8.0F;
  float column = right - left;
  ImU32 weak = ImGui::GetColorU32(ImGuiCol_TextDisabled);
  float reserved = 0;
  if (row.time_label) {
    ImVec2 size = text_size(12.0F, *row.time_label);
    // The time takes the accent colour only for unread messages in a conversation that is not
    // muted.
    ImU32 c = row.unread > 0 && !row.muted ? im_colour(colours.accent) : weak;
    paint_text(painter, ImVec2(right - size.x, min.y + 11.0F), 12.0F, c, *row.time_label);
    reserved = size.x + 8.0F;
  }
  std::string title = e.label;
  if (row.room) title += " 🎧";
  if (row.muted) title += " 🔕";
  // In a row of 300 the column is 232 wide. A time label of 30 reserves 38 and leaves 194 for the
  // title, or 174 when the voice mark needs its 20. The floor of 10 keeps the width positive in a
  // very narrow sidebar.
  float title_width = std::max(10.0F, column - reserved - (row.calls_unencrypted ? 20.0F : 0.0F));
  std::string shown = elide(title, 15.0F, title_width);
  paint_text(painter, ImVec2(left, min.y + 9.0F), 15.0F, ImGui::GetColorU32(ImGuiCol_Text), shown);
  if (row.calls_unencrypted) {
    // Measured on the shortened title, since the mark follows the text that is really drawn.
    float end = left + text_size(15.0F, shown).x;
    paint_voice_open_mark(painter, ImVec2(end + 4.0F, min.y + 10.0F), 15.0F, true);
  }
  float badge_width = 0;
  // Both branches call unread_bump_scale. The zero has to be recorded as well, or the next message
  // after reading, from 0 to 1, would not count as a rise.
  if (row.unread > 0) {
    std::string text = unread_badge_text(row.unread);
    ImVec2 ts = text_size(12.0F, text);
    // At least 22 wide: a digit of 7 stays at 22, while a text of 20 gives 32.
    badge_width = std::max(22.0F, ts.x + 12.0F);
    float scale = unread_bump_scale(e.conversation_id, row.unread);
    // The centre comes from the unscaled width, so the badge swells around its own middle and the
    // preview's width does not jump with it.
    ImVec2 c(right - badge_width * 0.5F, min.y + 31.0F + 10.0F);
    ImVec2 half(badge_width * 0.5F * scale, 10.0F * scale);
    painter->AddRectFilled(ImVec2(c.x - half.x, c.y - half.y), ImVec2(c.x + half.x, c.y + half.y),
                           im_colour(colours.accent), 10.0F * scale);
    paint_text_centred(painter, c, 12.0F, im_colour(text_on_fill(colours.accent)), text);
    // While the badge is still moving, another frame is needed to carry on.
    if (scale != 1.0F) s.repaint_soon = true;
  } else {
    (void)unread_bump_scale(e.conversation_id, 0);
  }
  // The preview gives up room for the badge only when there is one, plus a gap of 8.
  float preview_width = std::max(10.0F, column - (row.unread > 0 ? badge_width + 8.0F : 0.0F));
  paint_text(painter, ImVec2(left, min.y + 32.0F), 13.5F, weak, elide(row.preview, 13.5F, preview_width));
}

// Popups of the sidebar get a padding of their own: the sidebar's has no vertical part.
bool begin_padded_popup(const char* id, bool context_menu) {
  // Padding is read when the popup's window begins, so the style can be popped right after. The
  // caller must call EndPopup only when the result is true.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 8));
  // The context variant opens on a right click on the item submitted last, so it has to be called
  // while that item is still the last one.
  bool open = context_menu ? ImGui::BeginPopupContextItem(id) : ImGui::BeginPopup(id);
  ImGui::PopStyleVar();
  return open;
}

// --- server mode ------------------------------------------------------------------------

void render_channel_row(ChatState& s, const backend::ChannelEntry& channel, const ChannelRowText& row,
                        const Uuid& server_id, float width, const Sender<backend::BackendCommand>& commands) {
  bool selected = s.selected_conversation == channel.id;
  // The channel's ID separates rows whose texts are equal, and also the slow-mode popups, which
  // share one name.
  ImGui::PushID(channel.id.to_string().c_str());
  std::string l = toolkit_label(row.text, "channel");
  ImVec2 min = ImGui::GetCursorScreenPos();
  float row_width = std::max(10.0F, width - 8.0F);
  // Holds whether the bold face was really pushed, not just wanted, so that the pop below matches.
  bool strong = row.strong && push_bold_font();
  bool clicked = with_hot_text(l, [&] { return ImGui::Selectable(l.c_str(), selected, 0, ImVec2(row_width, 0)); });
  if (strong) ImGui::PopFont();
  describe_last_item(WidgetRole::Selectable, row.text);
  serve_last_item_as(AccessibleKind::Selectable, selected);
  if (clicked) s.selected_conversation = channel.id;
  std::int32_t slow = 0;
  if (auto it = s.channel_slow_modes.find(channel.id); it != s.channel_slow_modes.end()) slow = it->second;
  // Only a slow mode of 1 or more counts; zero is treated like a missing entry. channel_row_text
  // uses the same limit for its mark.
  if (slow >= 1) {
    hover_text(screen_text("gui-app-render-server-sidebar-10", {{"slow_mode_label", slow_mode_label(slow)}}));
  }
  if (s.voice_unencrypted.contains(channel.id)) {
    float h = ImGui::GetItemRectSize().y;
    // The mark's box of 14 is centred 12 from the right edge of the row. In a row of 200 it starts
    // at 181, halfway down the item's height.
    ImVec2 at(min.x + row_width - 12.0F - 7.0F, min.y + h * 0.5F - 7.0F);
    paint_voice_open_mark(ImGui::GetWindowDrawList(), at, 14.0F, true);
    describe_last_item(WidgetRole::Label, tr("gui-voice-open-mark"));
  }
  auto may = s.may_manage_channels.find(server_id);
  // A server without an entry counts as one the user may not manage, and then the popup is not
  // even begun.
  if (may != s.may_manage_channels.end() && may->second && begin_padded_popup("slow_mode_menu", true)) {
    render_server_sidebar_slow_mode_menu(slow, commands, server_id, channel.id);
    ImGui::EndPopup();
  }
  ImGui::PopID();
}

void render_channels_loading(ChatState& s) {
  // The highlight depends on the clock alone, so frames must keep coming as long as the
  // placeholder is shown.
  s.repaint_soon = true;
  ImVec2 min = ImGui::GetCursorScreenPos();
  float width = ImGui::GetContentRegionAvail().x;
  // Reserves the five rows of 28 that are painted below; the painting itself takes up no layout
  // space.
  ImGui::Dummy(ImVec2(width, 140.0F));
  hover_text(tr("gui-app-render-server-sidebar-7"));
  describe_last_item(WidgetRole::Label, tr("gui-app-render-server-sidebar-7"));
  float phase = static_cast<float>(std::fmod(ImGui::GetTime(), 1.2) / 1.2);
  // The highlight starts 120 left of the area and ends 120 right of it, so it is fully out of
  // sight when the phase jumps back. With a width of 200 it runs from -120 to 320 every 1.2
  // seconds.
  float hx = (width + 240.0F) * phase + min.x - 120.0F;
  Rgba base = scaled(theme(s).panel, 2.5F);
  base.a = 255;
  Rgba light = theme(s).widget;
  light = scaled(light, 2.0F);
  light.a = 255;
  auto blend = [&](float cx) {
    // The share of the light colour is 0.8 at the highlight's centre, 0.4 at a distance of 60 and
    // nothing from 120 on.
    float w = 0.8F * std::clamp(1.0F - std::abs(cx - hx) / 120.0F, 0.0F, 1.0F);
    // The bytes are widened to int before the subtraction, so a darker target gives a negative
    // step instead of wrapping around. With a weight of at most 0.8 the result stays between the
    // two inputs.
    auto mix = [w](std::uint8_t a, std::uint8_t b) { return static_cast<std::uint8_t>(std::lround(a + (b - a) * w)); };
    return im_colour(Rgba{mix(base.r, light.r), mix(base.g, light.g), mix(base.b, light.b), 255});
  };
  constexpr float kFractions[] = {0.55F, 0.4F, 0.65F, 0.35F, 0.5F};
  ImDrawList* painter = ImGui::GetWindowDrawList();
  for (int j = 0; j < 5; ++j) {
    float y = min.y + 14.0F + 28.0F * static_cast<float>(j);
    painter->AddRectFilled(ImVec2(min.x + 11, y - 7), ImVec2(min.x + 25, y + 7), blend(min.x + 18), 4.0F);
    float bar = kFractions[j] * (width - 44.0F);
    // A shape has one colour, taken at its own middle, so the square and the bar of a row light up
    // one after the other.
    painter->AddRectFilled(ImVec2(min.x + 34, y - 6), ImVec2(min.x + 34 + bar, y + 6), blend(min.x + 34 + bar / 2),
                           6.0F);
  }
}

// The three strokes of the menu button.
constexpr float kMenuButton = 28.0F;

bool menu_button() {
  // Taken before the button moves the cursor, because the strokes are painted over the button
  // afterwards.
  ImVec2 min = ImGui::GetCursorScreenPos();
  bool clicked = ImGui::InvisibleButton("##home_menu_button", ImVec2(kMenuButton, kMenuButton));
  describe_last_item(WidgetRole::Button, tr("gui-app-render-home-sidebar-1"));
  hover_text(tr("gui-app-render-home-sidebar-1"));
  ImU32 c = ImGui::GetColorU32(ImGui::IsItemHovered() ? ImGuiCol_Text : ImGuiCol_TextDisabled);
  ImDrawList* painter = ImGui::GetWindowDrawList();
  // Gives strokes at 8, 14 and 20 from the top of the 28 high button.
  for (float dy : {-6.0F, 0.0F, 6.0F}) {
    painter->AddLine(ImVec2(min.x + 6, min.y + 14 + dy), ImVec2(min.x + 22, min.y + 14 + dy), c, 2.0F);
  }
  return clicked;
}

void render_home_mode(ChatState& s, const Sender<backend::BackendCommand>& commands) {
  ImGui::Dummy(ImVec2(0, 4));
  // The popup is placed by the button's corner, which has to be noted before the button is laid
  // out.
  const ImVec2 menu_at = ImGui::GetCursorScreenPos();
  if (menu_button()) ImGui::OpenPopup("home_menu");
  serve_last_item_as(AccessibleKind::MenuButton, ImGui::IsPopupOpen("home_menu"));
  place_popup_under(menu_at, ImVec2(menu_at.x + kMenuButton, menu_at.y + kMenuButton));
  // Applies to the next window that begins. BeginPopup uses it up even when the popup is closed,
  // so it does not leak into a later window.
  ImGui::SetNextWindowSizeConstraints(ImVec2(240.0F, 0.0F), ImVec2(FLT_MAX, FLT_MAX));
  if (begin_padded_popup("home_menu", false)) {
    render_home_menu(s, commands);
    ImGui::EndPopup();
  }
  ImGui::SameLine();
  heading_label("Ravik");
  ImGui::SameLine();
  float pen = ImGui::GetContentRegionAvail().x;
  const char* pencil = "✏##new_conversation";
  // The pencil at 16 px, whatever the face's size.
  ImGui::SetWindowFontScale(16.0F / ImGui::GetFont()->FontSize);
  // Measured under the same font scale as the button is drawn with, or the pencil would miss the
  // right edge. The scale goes back to 1 right after the button.
  float w = ImGui::CalcTextSize("✏").x + ImGui::GetStyle().FramePadding.x * 2;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0F, pen - w));
  // The same test decides the pop below, so the flag may be flipped only after that; flipping it
  // in between would unbalance the style stack.
  if (s.new_conversation_open) ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_TextSelectedBg));
  bool flip = with_hot_text(pencil, [&] { return ImGui::Button(pencil); });
  ImGui::SetWindowFontScale(1.0F);
  if (s.new_conversation_open) ImGui::PopStyleColor();
  describe_last_item(WidgetRole::Button, tr("gui-app-render-home-sidebar-2"));
  hover_text(tr("gui-app-render-home-sidebar-2"));
  if (flip) s.new_conversation_open = !s.new_conversation_open;
  if (s.new_conversation_open) {
    render_new_conversation_frame(s, commands, std::chrono::steady_clock::now());
  }
  ImGui::Dummy(ImVec2(0, 2));
  ImGui::SetNextItemWidth(-1);
  text_field("##conversation_search", s.conversation_search, tr("gui-app-render-home-sidebar-3"));
  ImGui::Dummy(ImVec2(0, 4));
  // Built after the text field, so the list is filtered by what was typed in this very frame.
  std::string query = normalised_query(s.conversation_search);
  auto entries = home_entries(s, query);
  // The child takes all the height left and scrolls by itself, which keeps the heading and the
  // search field in place.
  ImGui::BeginChild("conversations_list", ImVec2(0, 0), false);
  render_home_sidebar_list(std::move(entries), query, s, commands);
  ImGui::EndChild();
}

void render_server_mode(ChatState& s, const wire::ServerSummary& server,
                        const Sender<backend::BackendCommand>& commands) {
  ImGui::Dummy(ImVec2(0, 4));
  heading_label(server.name);
  weak_label(server.is_owner ? std::string(tr("gui-app-role-label-1")) : server_role_label(server.role_name));
  float width = ImGui::GetContentRegionAvail().x;
  // insert reports true only for a server that was not in the set, so drawing asks for its members
  // once. Opening the settings asks again regardless.
  if (s.server_members_requested.insert(server.id).second) {
    (void)commands.send(cmd::FetchServerMembers{server.id});
  }
  const std::string settings = to_toolkit(tr("gui-app-render-server-sidebar-1"));
  if (with_hot_text(settings, [&] { return ImGui::Button(settings.c_str(), ImVec2(width, 26)); })) {
    // A fresh panel replaces the former one, so nothing entered for another server is carried
    // over.
    ServerSettingsPanel panel;
    panel.server_id = server.id;
    panel.open = true;
    s.server_settings = std::move(panel);
    (void)commands.send(cmd::FetchServerMembers{server.id});
  }
  describe_last_item(WidgetRole::Button, tr("gui-app-render-server-sidebar-1"));
  auto may = s.may_manage_channels.find(server.id);
  if (may != s.may_manage_channels.end() && may->second) {
    ImGui::Dummy(ImVec2(0, 4));
    render_server_sidebar_create_channel(width, s.new_channel_name, s.new_channel_private, s.new_channel_unencrypted,
                                         server, commands);
    render_server_sidebar_channel_options(s.new_channel_private, s.new_channel_unencrypted);
    // The checkbox changes only this local value. The setting shown on the next frame is again
    // that of the server's entry, so the tick stays changed only once that entry has been updated.
    bool value = server.voice_encrypted_default;
    if (checkbox(tr("gui-server-voice-default"), value)) {
      (void)commands.send(cmd::SetServerVoiceDefault{value, server.id});
    }
    hover_text(tr("gui-server-voice-default-hint"));
  }
  // The choice for a new channel is set to the server's default when another server is opened or
  // the default changes. In all other frames it is left alone, so the user's own tick survives.
  // The form above has already been drawn and shows the new value on the next frame.
  if (!s.new_channel_mode_seen || s.new_channel_mode_seen->first != server.id ||
      s.new_channel_mode_seen->second != server.voice_encrypted_default) {
    s.new_channel_mode_seen = std::pair{server.id, server.voice_encrypted_default};
    s.new_channel_unencrypted = !server.voice_encrypted_default;
  }
  ImGui::Separator();
  // As tall as its rows were the frame before, at most the height left (all of it the first time).
  const ImGuiID height_key = ImGui::GetID("server_channels_height");
  const float rows = ImGui::GetStateStorage()->GetFloat(height_key, 0.0F);
  const float left = ImGui::GetContentRegionAvail().y;
  // A height of 0 makes ImGui use all that is left. Rows of 200 with 500 left give 200, and rows
  // of 800 give 500. The inner minimum of 1 keeps the upper bound of the clamp from falling below
  // the lower one.
  ImGui::BeginChild("server_channels", ImVec2(0, rows > 0.0F ? std::clamp(rows, 1.0F, std::max(1.0F, left)) : 0.0F), false);
  render_server_sidebar_channels(s, server.id, width, commands);
  // Inside the child this is the child's own window, so its extents have to be read before
  // EndChild. Scrolling moves both cursor positions alike, and their difference remains the height
  // of the content.
  const ImGuiWindow* list = ImGui::GetCurrentWindow();
  const float used = list->DC.CursorMaxPos.y - list->DC.CursorStartPos.y + list->WindowPadding.y * 2.0F;
  ImGui::EndChild();
  // At least 1, because a stored 0 stands for "not measured yet". It is written after EndChild so
  // that it lands in the outer window's storage, where it was read.
  ImGui::GetStateStorage()->SetFloat(height_key, std::max(1.0F, used));
}

}  // namespace

// Trimming comes before the filter, so a search of spaces alone turns into an empty query and
// shows every conversation.
std::string normalised_query(std::string_view search) {
  return common::unicode_lower(common::trim_unicode_space(search));
}

// Expects a query from normalised_query: the names are lowered here, the query is not, so a
// capital letter in it would match nothing.
std::vector<HomeEntry> home_entries(const ChatState& s, std::string_view query) {
  std::vector<HomeEntry> out;
  for (const auto& c : s.conversation_list) {
    // Conversations that belong to a server are its channels and are listed in server mode.
    if (s.channel_server.contains(c.conversation_id)) continue;
    auto named = s.display_names_by_username.find(c.peer_name);
    std::string label = named != s.display_names_by_username.end() ? named->second : c.peer_name;
    // Both the shown name and the username are searched, so someone can be found by the name that
    // the row does not display.
    if (!query.empty() && !contains(common::unicode_lower(label), query) &&
        !contains(common::unicode_lower(c.peer_name), query)) {
      continue;
    }
    out.push_back({c.conversation_id, std::move(label), c.peer_name});
  }
  // The newest conversation comes first and those without a message time go last. The stable sort
  // leaves ties, including all those without a time, in the order of the conversation list.
  std::stable_sort(out.begin(), out.end(), [&](const HomeEntry& a, const HomeEntry& b) {
    auto ka = last_message_time(s, a.conversation_id);
    auto kb = last_message_time(s, b.conversation_id);
    if (ka && kb) return ka->instant > kb->instant;
    return ka.has_value() && !kb.has_value();
  });
  return out;
}

// 99 is still written out; from 100 on the text stays "99+", which bounds the badge's width.
std::string unread_badge_text(std::uint64_t unread) { return unread >= 100 ? "99+" : std::to_string(unread); }

// Works out the row and also asks for what it lacks, so it changes `s` and may send commands. It
// runs for each listed conversation on every frame.
ConversationRow conversation_row(ChatState& s, const Sender<backend::BackendCommand>& commands,
                                 const HomeEntry& e, const DateTime& now) {
  ConversationRow row;
  const Uuid& id = e.conversation_id;
  auto peer = s.conversation_peers.find(id);
  if (peer == s.conversation_peers.end()) {
    // The entry with false marks the peer as asked for but not known, which stops the next frame
    // from asking again. Until it turns true the row has no peer and no avatar is requested.
    s.conversation_peers.emplace(id, std::pair{false, Uuid{}});
    (void)commands.send(cmd::FetchConversationPeer{id});
  } else if (peer->second.first) {
    row.peer = peer->second.second;
    if (first_avatar_request(s.user_avatars_requested, *row.peer)) {
      (void)commands.send(cmd::FetchUserAvatar{*row.peer});
    }
  }
  const ChatMessage* last = nullptr;
  if (auto m = s.chat_messages.find(id); m != s.chat_messages.end() && !m->second.empty()) last = &m->second.back();
  if (last != nullptr) {
    std::string_view text = last->text;
    // Own messages are recognised by a prefix inside the text. It is cut off here so that it does
    // not show up in the preview.
    bool own = text.starts_with(backend::kOwnMessagePrefix);
    if (own) text.remove_prefix(backend::kOwnMessagePrefix.size());
    auto deleted = s.deleted_messages.find(id);
    // A deleted message can still be in the list, so its ID is checked and a fixed text stands in
    // for its content.
    std::string body = deleted != s.deleted_messages.end() && deleted->second.contains(last->id)
                           ? screen_text("gui-app-render-chat-51")
                           : message_preview(text);
    std::string prefix;
    if (own) {
      prefix = screen_text("gui-app-conversation-preview-1");
    } else if (s.group_conversations.contains(id)) {
      auto authors = s.message_authors.find(id);
      if (authors != s.message_authors.end()) {
        if (auto a = authors->second.find(last->id); a != authors->second.end()) {
          // In a group the author's name needs two lookups, from message to user and from user to
          // name. If either fails the preview is shown without a name.
          if (auto n = s.display_names.find(a->second); n != s.display_names.end()) prefix = n->second + ": ";
        }
      }
    }
    row.preview = prefix + body;
    if (auto t = last_message_time(s, id)) row.time_label = list_time_label(*t, now);
  }
  // An unsent text takes the place of the last message in the preview, while the time stays that
  // of the message. The selected conversation is left out of this.
  if (auto draft = s.unsent_texts.find(id); draft != s.unsent_texts.end() && s.selected_conversation != id) {
    row.preview = screen_text("gui-app-render-home-sidebar-6", {{"message_preview", message_preview(draft->second)}});
  }
  row.unread = unread_count(s, id);
  row.muted = s.muted_conversations.contains(id);
  row.room = in_room(s, id);
  row.selected = s.selected_conversation == id;
  row.calls_unencrypted = s.voice_unencrypted.contains(id);
  return row;
}

// The first group has no header and takes the channels without a category. An unknown server gives
// no groups at all, whereas a known one gives at least this first group, even if it is empty.
std::vector<ChannelGroup> channel_groups(const ChatState& s, const Uuid& server_id) {
  std::vector<ChannelGroup> groups(1);
  auto channels = s.server_channels.find(server_id);
  if (channels == s.server_channels.end()) return {};
  const ChannelCategories* layout = nullptr;
  if (auto l = s.server_categories.find(server_id); l != s.server_categories.end()) layout = &l->second;
  auto category_of = [&](const Uuid& channel) -> std::optional<Uuid> {
    if (layout == nullptr) return std::nullopt;
    auto it = layout->channel_category.find(channel);
    if (it == layout->channel_category.end()) return std::nullopt;
    // A channel may point to a category that is not in the list. It then counts as having none and
    // lands in the first group, so it does not vanish from the sidebar.
    bool known = std::any_of(layout->categories.begin(), layout->categories.end(),
                             [&](const backend::NamedId& c) { return c.id == it->second; });
    return known ? std::optional(it->second) : std::nullopt;
  };
  for (const auto& c : channels->second) {
    if (!category_of(c.id)) groups[0].channels.push_back(c);
  }
  if (layout != nullptr) {
    // Groups follow the order of the categories, and channels keep the server's order within each.
    // A category without channels still gets its header.
    for (const auto& cat : layout->categories) {
      ChannelGroup g{common::unicode_upper(cat.name), {}};
      for (const auto& c : channels->second) {
        if (category_of(c.id) == cat.id) g.channels.push_back(c);
      }
      groups.push_back(std::move(g));
    }
  }
  return groups;
}

// A public channel "general" with three unread messages becomes "# general  (3)" and is marked
// strong. The marks for room, mute and slow mode stand between the name and the count.
ChannelRowText channel_row_text(const ChatState& s, const backend::ChannelEntry& channel) {
  ChannelRowText row;
  row.text = channel.is_private ? "🔒" : "#";
  row.text += ' ';
  row.text += channel.name.empty() ? std::string(tr("gui-app-render-server-sidebar-9")) : channel.name;
  if (in_room(s, channel.id)) row.text += " 🎧";
  bool muted = s.muted_conversations.contains(channel.id);
  if (muted) row.text += " 🔕";
  if (auto slow = s.channel_slow_modes.find(channel.id); slow != s.channel_slow_modes.end() && slow->second >= 1) {
    row.text += " 🐢";
  }
  std::uint64_t unread = unread_count(s, channel.id);
  if (unread > 0) {
    row.text += fmt::format("  ({})", unread);
    row.strong = true;
  }
  return row;
}

void render_home_sidebar_list(std::vector<HomeEntry> entries, std::string_view query, ChatState& s,
                              const Sender<backend::BackendCommand>& commands) {
  if (entries.empty()) {
    ImGui::Dummy(ImVec2(0, 8));
    // An empty query means that there are no conversations yet; otherwise the search found none.
    label(query.empty() ? tr("gui-app-render-home-sidebar-4") : tr("gui-app-render-home-sidebar-5"));
    return;
  }
  DateTime now = local_now();
  for (const auto& e : entries) {
    ConversationRow row = conversation_row(s, commands, e, now);
    ImGui::PushID(e.conversation_id.to_string().c_str());
    ImVec2 min = ImGui::GetCursorScreenPos();
    float width = ImGui::GetContentRegionAvail().x;
    // ImGui does not accept an invisible button of zero width, hence the minimum of 1.
    bool clicked = ImGui::InvisibleButton("##row", ImVec2(std::max(1.0F, width), 58.0F));
    // Asked right after the button, since ImGui answers for the last item only.
    bool hovered = ImGui::IsItemHovered();
    describe_last_item(WidgetRole::Selectable, e.label);
    serve_last_item_as(AccessibleKind::Selectable, s.selected_conversation == e.conversation_id);
    if (s.voice_unencrypted.contains(e.conversation_id)) name_last_item({}, tr("gui-voice-open-mark"));
    hover_text(e.label);
    // Rows scrolled out of view are not painted, though their data was still worked out and
    // requested above. Their unread count is not recorded meanwhile, so a rise shows its bump when
    // the row comes back into view.
    if (ImGui::IsItemVisible()) paint_conversation_row(s, e, row, min, width, hovered);
    if (clicked) s.selected_conversation = e.conversation_id;
    ImGui::PopID();
  }
}

void render_server_sidebar_channels(ChatState& s, const Uuid& server_id, float width,
                                    const Sender<backend::BackendCommand>& commands) {
  auto channels = s.server_channels.find(server_id);
  // A missing entry means that the channels have not arrived yet; an entry that is there but empty
  // means that the server has none.
  if (channels == s.server_channels.end()) {
    render_channels_loading(s);
    return;
  }
  if (channels->second.empty()) label(tr("gui-app-render-server-sidebar-8"));
  for (const auto& group : channel_groups(s, server_id)) {
    if (group.header) {
      ImGui::Dummy(ImVec2(0, 4));
      weak_label(*group.header);
    }
    for (const auto& c : group.channels) render_channel_row(s, c, channel_row_text(s, c), server_id, width, commands);
  }
}

void render_left_sidebar(ChatState& s, const Sender<backend::BackendCommand>& commands) {
  const wire::ServerSummary* server = nullptr;
  if (s.open_server) {
    for (const auto& v : s.servers) {
      if (v.id == *s.open_server) server = &v;
    }
    // When the open server is no longer in the list, the choice is dropped and this same frame
    // falls back to the home mode.
    if (server == nullptr) s.open_server.reset();
  }
  if (server != nullptr) {
    wire::ServerSummary copy = *server;  // the list may change while the frame runs
    render_server_mode(s, copy, commands);
  } else {
    render_home_mode(s, commands);
  }
}

}  // namespace ravik::gui
