/*
 * Lays out the chat view from top to bottom for the selected conversation: header, search row,
 * pinned message, warning bar, room strip, video, message list and composer. Each frame starts by
 * gathering the header's data from the state, and the later parts reuse its title and flags. Sizes
 * known only after drawing, such as those of the composer and the call controls, are kept in
 * ImGui's storage and used in the next frame, with a repaint when they change. Requests to the
 * backend are marked in the state as they are sent, so that drawing every frame does not repeat
 * them.
 */
#include "gui/screens/chat_view.h"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <numbers>

#include <fmt/core.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "common/text.h"
#include "gui/state/chat_style.h"
#include "gui/state/fonts.h"
#include "gui/backend/bodies.h"
#include "gui/state/markup.h"
#include "gui/state/platform.h"
#include "gui/state/accessibility.h"
#include "gui/screens/text_labels.h"
#include "gui/widgets/widgets.h"
#include "gui/screens/avatars.h"
#include "gui/screens/bubble.h"
#include "gui/screens/chat_slots.h"
#include "gui/screens/message_list.h"
#include "gui/screens/room_marks.h"
#include "gui/screens/status_line.h"
#include "gui/widgets/paint.h"
#include "gui/widgets/palette_style.h"
#include "i18n/i18n.h"

namespace ravik::gui {

// Helpers in a namespace of this file alone: units of the library are compiled together.
namespace chat_view_parts {

namespace cmd = backend::command;

// Side of the header's avatar and also the least height of the header's first row.
constexpr float kAvatar = 38.0F;

Rgba weak_colour() { return style_rgba(ImGuiCol_TextDisabled); }

// Counts the parts between commas that are not blank: "Ann, Bob,, " gives 2. After the last comma
// `find` returns npos, which is cut to the size, so `start` ends one past it and the loop stops.
// An empty title gives 0.
std::size_t title_parts(std::string_view title) {
  std::size_t count = 0, start = 0;
  while (start <= title.size()) {
    std::size_t end = std::min(title.find(',', start), title.size());
    if (!common::trim_unicode_space(title.substr(start, end - start)).empty()) ++count;
    start = end + 1;
  }
  return count;
}

// Three dots that rise in turn while someone types; still when the style's animation time is 0.
void typing_indicator(Rgba colour, bool& repaint) {
  const bool animate = animation_time() > 0.0F;
  constexpr float kWidth = 22, kHeight = 12;
  ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(kWidth, kHeight));
  double t = ImGui::GetTime();
  for (int i = 0; i < 3; ++i) {
    TypingDot dot = typing_dot(i, t, animate);
    // The dots stand 7 px apart; the lift is subtracted because y grows downwards.
    ImVec2 centre(at.x + 4 + 7.0F * static_cast<float>(i), at.y + kHeight * 0.5F + 1 - dot.lift);
    ImGui::GetWindowDrawList()->AddCircleFilled(centre, 2.5F, im_colour(scaled(colour, dot.shade)));
  }
  // The next frame is asked for only while the dots move, so a still indicator does not keep the
  // window drawing.
  if (animate) repaint = true;
}

// Tries three looks in turn: the peer's picture, the icon of the notes conversation, and a
// coloured disc with initials. The space is taken up first, so the layout is the same for all
// three.
void header_avatar(ChatState& s, const ChatHeaderData& h, const Uuid& conversation) {
  ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(kAvatar, kAvatar));
  ImDrawList* painter = ImGui::GetWindowDrawList();
  ImVec2 max(min.x + kAvatar, min.y + kAvatar);
  ImVec2 centre((min.x + max.x) * 0.5F, (min.y + max.y) * 0.5F);
  // A texture of 0 means no picture. Rounding by half the side makes the square a circle.
  if (h.peer_avatar != 0) {
    painter->AddImageRounded(im_texture(h.peer_avatar), min, max, ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE,
                             kAvatar * 0.5F);
    return;
  }
  // The notes conversation is recognised by its title being the translated label; a server channel
  // that bears the same title is excluded.
  if (!h.server_channel && h.title == tr("gui-self-notes-label")) {
    paint_badge_icon(painter, min.x, min.y, max.x, max.y, s.palette.color(12));
    return;
  }
  Uuid seed = conversation;
  // `server_channel` was set from this same map earlier in the frame, so `at` finds the entry.
  // With the server's id as the seed, all channels of a server share one colour.
  if (h.server_channel) seed = s.channel_server.at(conversation);
  AvatarColors colours = avatar_palette_entry(seed);
  painter->AddCircleFilled(centre, kAvatar * 0.5F, im_colour(colours.fill));
  paint_text_centred(painter, centre, 15.0F, im_colour(colours.text),
                     initials(h.server_channel && h.channel_name ? *h.channel_name : h.title));
}

// `actions_left`: where the header's actions (the call controls among them) begin, on screen.
void render_chat_title(ChatState& s, const ChatHeaderData& h, std::string_view header_title, float actions_left) {
  ImGui::BeginGroup();
  // Without vertical spacing the title and the subtitle sit together as one block.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
  // Title row: kept on one line in the strong style, cut at its end before the actions begin, as
  // measured in the bold face it is drawn in.
  const float room =
      std::max(40.0F, actions_left - ImGui::GetCursorScreenPos().x - 2.0F * ImGui::GetStyle().ItemSpacing.x);
  constexpr float kTitleSize = 16.0F;
  bool bold = push_bold_font();
  std::string shown = elide(header_title, kTitleSize, room);
  // The scale brings the current face to 16 px: a font of 20 gets 0.8. It belongs to the window
  // and not to a stack, so it must go back to 1 before the subtitle is drawn.
  ImGui::SetWindowFontScale(kTitleSize / ImGui::GetFont()->FontSize);
  ImGui::PushStyleColor(ImGuiCol_Text, hot_text_colour());
  label(shown);
  ImGui::PopStyleColor();
  ImGui::SetWindowFontScale(1.0F);
  if (bold) ImGui::PopFont();
  // The full title is offered on hover only when it was cut.
  if (shown != header_title) hover_text(header_title);
  if (h.calls_unencrypted) {
    ImGui::SameLine();
    voice_open_mark(16, true);
  }
  if (!h.subtitle.empty()) {
    if (!h.typing_names.empty()) {
      typing_indicator(h.subtitle_colour, s.repaint_soon);
      ImGui::SameLine();
    }
    // With no small font loaded the current one is pushed again, so that the pop below always has
    // its match.
    ImFont* small = fonts().small != nullptr ? fonts().small : ImGui::GetFont();
    ImGui::PushFont(small);
    ImGui::PushStyleColor(ImGuiCol_Text, im_vec4(h.subtitle_colour));
    label(h.subtitle);
    ImGui::PopStyleColor();
    ImGui::PopFont();
  }
  ImGui::PopStyleVar();
  ImGui::EndGroup();
}

// The glass of the search switch, drawn from shapes: the font atlas holds no characters above
// U+FFFF.
void paint_magnifier(ImVec2 min, ImVec2 max) {
  // The ring sits 1.5 px up and left of the middle to leave room for the handle.
  ImVec2 c((min.x + max.x) * 0.5F - 1.5F, (min.y + max.y) * 0.5F - 1.5F);
  ImU32 colour = last_item_text_colour();
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->AddCircle(c, 5.0F, colour, 0, 1.6F);
  // The handle starts on the ring: a radius of 5 at 45 degrees is about 3.5 px right and down.
  painter->AddLine(ImVec2(c.x + 3.6F, c.y + 3.6F), ImVec2(c.x + 8.0F, c.y + 8.0F), colour, 2.0F);
}

// The More button: three dots in a 28 x 28 area.
void more_button(ChatState& s, const Sender<backend::BackendCommand>& commands, const Uuid& conversation) {
  std::string_view more = tr("gui-app-render-chat-15");
  ImGui::InvisibleButton("##chat_more", ImVec2(28, 28));
  describe_last_item(WidgetRole::Button, more);
  bool hovered = ImGui::IsItemHovered();
  // Taken while the button is still the last item; the popup is placed by this rectangle further
  // down.
  ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  ImVec2 c((min.x + max.x) * 0.5F, (min.y + max.y) * 0.5F);
  StyleColors look = style_colors(s.palette.name, true);
  ImU32 colour = im_colour(hovered ? look.strong : look.text);
  for (float dy : {-6.0F, 0.0F, 6.0F}) ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(c.x, c.y + dy), 2.0F, colour);
  hover_text(more);
  if (ImGui::IsItemClicked()) {
    if (ImGui::IsPopupOpen("chat_more_menu")) {
      ImGui::CloseCurrentPopup();
    } else {
      ImGui::OpenPopup("chat_more_menu");
    }
  }
  serve_last_item_as(AccessibleKind::MenuButton, ImGui::IsPopupOpen("chat_more_menu"));
  place_popup_under(min, max, true);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 8));  // the header row has none
  const bool menu_open = ImGui::BeginPopup("chat_more_menu");
  // A window reads its padding when it begins, so the style is popped at once and the menu's
  // content, with any window opened from it, keeps the usual padding.
  ImGui::PopStyleVar();
  if (menu_open) {
    chat_more_menu(s, commands, conversation);
    ImGui::EndPopup();
  }
}

// Where the header's actions begin on its first row (on screen), and the header's height.
struct HeaderActions {
  float left = 0;
  float height = kAvatar;
};

// The action strip, laid out from the right end leftwards. When the call controls would leave the
// title less than its least room they go to a row of their own under it, at the right end.
HeaderActions render_chat_header_actions(ChatState& s, const Sender<backend::BackendCommand>& commands,
                                         const Uuid& conversation, float left, float right) {
  constexpr float kTitleLeast = 64.0F;
  // `x` moves left from item to item while `y` stays the top of the row; each item is centred in
  // the 38 px height by half of what its own height leaves.
  float y = ImGui::GetCursorPosY();
  float x = right - 28;
  ImGui::SetCursorPos(ImVec2(x, y + (kAvatar - 28) * 0.5F));
  more_button(s, commands, conversation);
  std::string_view glass = "🔍";
  float w = ImGui::GetFrameHeight();
  x -= w + ImGui::GetStyle().ItemSpacing.x;
  ImGui::SetCursorPos(ImVec2(x, y + (kAvatar - ImGui::GetFrameHeight()) * 0.5F));
  if (ImGui::Selectable("##chat_search", s.search_open, 0, ImVec2(w, ImGui::GetFrameHeight()))) {
    s.search_open = !s.search_open;
  }
  describe_last_item(WidgetRole::Selectable, glass);
  serve_last_item_as(AccessibleKind::Toggle, s.search_open);
  paint_magnifier(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  hover_text(tr("gui-app-render-chat-25"));
  const float search_left = ImGui::GetItemRectMin().x;
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // The call controls' width as they needed it in the last frame.
  const float controls = ImGui::GetStateStorage()->GetFloat(ImGui::GetID("room_controls_width"), 0.0F);
  // With left 0, right 400, a gap of 8 and a frame height of 24, `x` is 400 - 28 - 24 - 8 = 340.
  // The controls then stay in this row up to a width of 340 - 16 - (38 + 8 + 64) = 214.
  if (x - 2 * spacing - controls >= left + kAvatar + spacing + kTitleLeast) {
    ImGui::SetCursorPos(ImVec2(x - spacing, y));
    chat_room_controls(s, commands, conversation);
    // The last item here is the group that the call controls closed, so its left edge is where the
    // title has to end.
    return {std::min(search_left, ImGui::GetItemRectMin().x), kAvatar};
  }
  // The cursor is again the right end of the controls, this time below the avatar's height.
  ImGui::SetCursorPos(ImVec2(right, y + kAvatar + spacing));
  chat_room_controls(s, commands, conversation);
  // The rectangle is in screen coordinates while `y` is relative to the window's content, hence
  // the window position and the scroll. Controls 24 high under a gap of 8 make the height 38 + 8 +
  // 24 = 70. The title can now run up to the search switch.
  return {search_left, ImGui::GetItemRectMax().y - ImGui::GetWindowPos().y + ImGui::GetScrollY() - y};
}

void render_chat_header(ChatState& s, const Sender<backend::BackendCommand>& commands, const ChatHeaderData& h,
                        const Uuid& conversation) {
  const ImVec2 start = ImGui::GetCursorPos();
  float y = start.y;
  float right = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x;
  // The actions first: the title takes the room they leave.
  const HeaderActions actions = render_chat_header_actions(s, commands, conversation, start.x, right);
  // Back to the left end: the actions were drawn first and have moved the cursor.
  ImGui::SetCursorPos(start);
  header_avatar(s, h, conversation);
  ImGui::SameLine();
  float title_h = ImGui::GetTextLineHeight() * 2;
  // Centres two lines of text on the avatar: lines of 14 px start (38 - 28) / 2 = 5 px down, and
  // lines too tall for it start at the top.
  ImGui::SetCursorPosY(y + std::max(0.0F, (kAvatar - title_h) * 0.5F));
  render_chat_title(s, h, h.server_channel && h.channel_label ? *h.channel_label : h.title, actions.left);
  ImGui::SetCursorPosY(y + std::max(kAvatar, actions.height));
  // Moving the cursor alone adds nothing to the window's content; the empty item makes the new
  // position count and starts the next line there.
  ImGui::Dummy(ImVec2(0, 0));
}

// Pinned message and moderator deletions, members: asked for once per conversation.
void first_requests(ChatState& s, const Sender<backend::BackendCommand>& commands, const Uuid& conv) {
  bool channel = s.channel_server.contains(conv);
  if (!s.pinned_messages.contains(conv)) {
    // The empty entry marks the request as made. Without it every frame until the answer would
    // send another.
    s.pinned_messages[conv] = std::nullopt;
    (void)commands.send(cmd::FetchPinnedMessage{conv});
    if (channel) (void)commands.send(cmd::FetchModeratedDeletes{conv});
  }
  // Channels count as groups too. This runs every frame, which a set takes without change.
  if (channel) s.group_conversations.insert(conv);
  if (!s.members_requested.contains(conv)) {
    s.members_requested.insert(conv);
    (void)commands.send(cmd::FetchConversationMembers{conv});
  }
}

void pinned_bar(ChatState& s, const Sender<backend::BackendCommand>& commands, const Uuid& conv) {
  auto entry = s.pinned_messages.find(conv);
  // There is no bar both without an entry and with an empty one, which also stands for a request
  // still unanswered.
  if (entry == s.pinned_messages.end() || !entry->second) return;
  std::int64_t id = *entry->second;
  // Stays as it is when the pinned message is not among those in memory.
  std::string preview = "…";
  if (auto list = s.chat_messages.find(conv); list != s.chat_messages.end()) {
    auto snap = list->second.snapshot();
    // The binary search needs the messages in ascending order of id. It stops at the first id not
    // below the wanted one, so the match is checked: among 3, 7, 9 a search for 8 stops at 9.
    auto it = std::lower_bound(snap->begin(), snap->end(), id,
                               [](const ChatMessage& m, std::int64_t v) { return m.id < v; });
    if (it != snap->end() && it->id == id) preview = message_preview(backend::without_own_prefix(it->text));
  }
  Rgba accent = s.palette.color(12);
  ImVec2 top = ImGui::GetCursorScreenPos();
  bool unpin = render_chat_pinned_frame(accent, preview);
  // `framed` ends with one item over its whole area, so this is the rectangle of the full bar.
  ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  // A stripe 2.5 px wide at the left edge, drawn after the frame and therefore on top of its fill.
  ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(min.x + 4, top.y + 5), ImVec2(min.x + 6.5F, max.y - 5),
                                            im_colour(accent), 1.0F);
  // The unpin button lies inside the bar, so its click is tested first, or it would also scroll to
  // the message. The other branch asks for the window to be hovered as well, since the rectangle
  // test alone also holds under a popup that covers the bar.
  if (unpin) {
    (void)commands.send(cmd::UnpinMessage{conv});
  } else if (ImGui::IsMouseHoveringRect(min, max) && ImGui::IsWindowHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) s.scroll_request = std::pair{conv, id};
  }
}

void floating_windows(ChatState& s, const Sender<backend::BackendCommand>& commands, WindowShell& window,
                      const Uuid& conv) {
  // A panel left open for another conversation stays in the state but is not drawn here.
  if (s.members_panel && s.members_panel->conversation_id == conv) {
    // Until the list arrives and holds the user's own entry, the plain role applies and nothing is
    // offered to moderators.
    std::string role = "member";
    for (const auto& m : s.members_panel->members) {
      if (m.user_id == s.own_user_id) role = m.role;
    }
    bool moderates = role == "moderator" || role == "owner";
    // The lists arrive after the first frames: the window's height follows them.
    ImGui::SetNextWindowSizeConstraints(ImVec2(360, 0), ImVec2(360, FLT_MAX));
    // It opens at the right edge, over the message list, never over the conversation list.
    const ImGuiViewport* screen = ImGui::GetMainViewport();
    // On a work area 1280 wide the window starts at 1280 - 360 - 16 = 904; on one too narrow it
    // starts at the left edge.
    const float members_left = std::max(0.0F, screen->WorkSize.x - 360.0F - 16.0F);
    ImGui::SetNextWindowPos(ImVec2(screen->WorkPos.x + members_left, screen->WorkPos.y + 60.0F), ImGuiCond_Appearing);
    // ImGui takes the id from the part after "###", so the window stays the same one, with its
    // position, when the visible title changes.
    std::string title = std::string(tr("gui-app-render-members-panel-1")) + "###members_window";
    bool open = true;
    if (ImGui::Begin(to_toolkit(title).c_str(), &open, ImGuiWindowFlags_AlwaysAutoResize)) {
      members_window_body(s, window, commands, moderates);
    }
    ImGui::End();
    // `End` is due whatever `Begin` returned, and the panel is dropped only after it, so the body
    // can use the panel for the whole frame.
    if (!open) s.members_panel.reset();
  }
  if (s.safety_number.open) {
    std::string title = screen_text("gui-app-render-safety-number-popup-1", {{"username", s.safety_number.username}}) +
                        "###key_verification";
    bool open = true;
    // The number arrives after the first frames and the window grows rightwards to hold it: it
    // opens beside the members window, with room for the number on a common screen.
    const ImGuiViewport* screen = ImGui::GetMainViewport();
    // The members window stands at the right edge: this one opens to its left, clear of it.
    const float left = std::max(0.0F, screen->WorkSize.x - 360.0F - 16.0F - 8.0F - 660.0F);
    // At a width of 1280 `left` is 1280 - 1044 = 236, so 660 px of window end at 896, 8 px short
    // of the members window. The position counts only when the window appears, so the user can
    // move it afterwards.
    ImGui::SetNextWindowPos(ImVec2(screen->WorkPos.x + left, screen->WorkPos.y + 90.0F), ImGuiCond_Appearing);
    if (ImGui::Begin(to_toolkit(title).c_str(), &open, ImGuiWindowFlags_AlwaysAutoResize)) key_verification_body(s);
    ImGui::End();
    // The whole view is replaced, so nothing about one person remains when the window opens for
    // the next.
    if (!open) s.safety_number = SafetyNumberView{};
  }
}


// A strip as wide as the area, filled with the style's frame colour behind its content.
struct Margins {
  float left, top, right, bottom;
};
// The height of the content is known only once it is drawn, yet the fill has to lie behind it. The
// content therefore goes to the upper layer, the fill is added to the lower one afterwards, and
// the merge puts them in order. `body` receives the width left between the margins and runs before
// this returns.
template <class Body>
void framed(Margins m, float rounding, Body&& body) {
  ImDrawList* painter = ImGui::GetWindowDrawList();
  // A splitter of its own, because the one built into the draw list cannot be nested, should the
  // content split that list too.
  ImDrawListSplitter layers;
  layers.Split(painter, 2);
  layers.SetCurrentChannel(painter, 1);
  ImVec2 start = ImGui::GetCursorScreenPos();
  float width = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorScreenPos(ImVec2(start.x + m.left, start.y + m.top));
  ImGui::BeginGroup();
  body(width - m.left - m.right);
  ImGui::EndGroup();
  ImVec2 end(start.x + width, ImGui::GetItemRectMax().y + m.bottom);
  layers.SetCurrentChannel(painter, 0);
  painter->AddRectFilled(start, end, ImGui::GetColorU32(ImGuiCol_FrameBg), rounding);
  layers.Merge(painter);
  ImGui::SetCursorScreenPos(start);
  // One item over the whole strip, margins included, takes the place of the content in the layout:
  // 20 px of content with margins of 6 and 6 gives 32. It is also the last item that callers read
  // the rectangle from.
  ImGui::Dummy(ImVec2(width, end.y - start.y));
}

// Devices in the group that do not belong there can read what is sent: said until they are out,
// with the way out for those who may take it.
void stray_members_bar(ChatState& s, const Sender<backend::BackendCommand>& commands, const Uuid& conv) {
  auto stray = s.stray_members.find(conv);
  // An emptied list counts like a missing one, so the bar goes away as soon as the last stray
  // member is gone.
  if (stray == s.stray_members.end() || stray->second.empty()) return;
  std::string names;
  for (const std::string& u : stray->second) names += (names.empty() ? "" : ", ") + u;
  auto role = s.own_roles.find(conv);
  // Taken from the roles kept per conversation, as the members panel may never have been opened.
  // An unknown role sees the warning without the buttons.
  const bool moderates = role != s.own_roles.end() && (role->second == "moderator" || role->second == "owner");
  framed({10, 6, 10, 6}, 6.0F, [&](float inner) {
    // The wrap position is measured from the window's left edge, not from the cursor, so the
    // cursor's x is added to the width.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner);
    ImGui::PushStyleColor(ImGuiCol_Text, im_vec4(kWarningText));
    label(screen_text("gui-app-render-chat-54", {{"usernames", names}}));
    ImGui::PopStyleColor();
    ImGui::PopTextWrapPos();
    // Leaves only the content function; the frame around it is still completed.
    if (!moderates) return;
    for (const std::string& user : stray->second) {
      ImGui::AlignTextToFramePadding();
      label(user);
      ImGui::SameLine();
      // The captions are the same on every row, so the username makes the ids differ.
      if (button(std::string(tr("gui-app-render-chat-55")) + "##stray_remove_" + user)) {
        (void)commands.send(cmd::RemoveUnlistedMember{conv, user});
      }
      ImGui::SameLine();
      if (button(std::string(tr("gui-app-render-chat-56")) + "##stray_add_" + user)) {
        (void)commands.send(cmd::AddMember{user, conv});
      }
    }
  });
  ImGui::Dummy(ImVec2(0, 4));
}

}  // namespace chat_view_parts

TypingDot typing_dot(int i, double t, bool animate) {
  if (!animate) return {0.0F, 0.55F};
  // A cycle lasts 1.2 s and each dot runs an eighth of it, 0.15 s, behind the one before. At t =
  // 0.3 the phases are 0.25, 0.125 and 0: the first dot is at its top (lift 3, shade 1), the
  // second at a lift of about 2.1, and the third at rest.
  double phase = t / 1.2 - 0.125 * i;
  // Wraps into 0 .. 1, negative values too: at t = 0 the third dot's -0.25 becomes 0.75.
  phase -= std::floor(phase);
  // The arch fills the first half of the cycle; from there on the argument stays at pi, the sine
  // at about 0, and the dot rests.
  auto bump = static_cast<float>(std::sin(std::min(2.0 * phase, 1.0) * std::numbers::pi));
  return {3.0F * bump, 0.55F + 0.45F * bump};
}

// Gathers what the header shows by reading the state without changing it. Each lookup may miss,
// and a miss leaves a default, so the header can be drawn before all lists have arrived.
ChatHeaderData chat_header_data(const ChatState& s, const Uuid& conv) {
  using namespace chat_view_parts;
  ChatHeaderData h;
  // Stays when the conversation is not in the list yet.
  h.title = "?";
  for (const auto& c : s.conversation_list) {
    if (c.conversation_id != conv) continue;
    auto n = s.display_names_by_username.find(c.peer_name);
    h.title = n != s.display_names_by_username.end() ? n->second : c.peer_name;
  }
  auto server = s.channel_server.find(conv);
  if (server != s.channel_server.end()) {
    if (auto chans = s.server_channels.find(server->second); chans != s.server_channels.end()) {
      for (const auto& ch : chans->second) {
        if (ch.id != conv) continue;
        h.channel_label = fmt::format("{} {}", ch.is_private ? "🔒" : "#", ch.name);
        h.channel_name = ch.name;
        // Set as soon as the channel is found, even if its server is not listed: the subtitle
        // below asks only whether there is a value.
        h.server_name = "";
        for (const auto& v : s.servers) {
          if (v.id == server->second) h.server_name = v.name;
        }
      }
    }
  }
  h.server_channel = server != s.channel_server.end();
  h.group = s.group_conversations.contains(conv);
  if (auto t = s.typing_users.find(conv); t != s.typing_users.end()) {
    for (const auto& u : t->second) {
      auto n = s.display_names.find(u);
      // Someone without a known display name goes under the conversation's title, which in a
      // conversation of two is the other person.
      h.typing_names.push_back(n != s.display_names.end() ? n->second : h.title);
    }
  }
  std::size_t online = 0;
  if (auto o = s.online_users.find(conv); o != s.online_users.end()) online = o->second.size();
  Rgba accent = s.palette.color(12);
  h.subtitle_colour = weak_colour();
  // Typing comes before every other subtitle. Then follow groups outside a server, conversations
  // of two, and channels whose server name was set.
  if (!h.typing_names.empty()) {
    std::string who;
    // Only a group needs to say who is typing. Otherwise `who` stays empty, and the trim removes
    // the blank it may leave in the sentence.
    if (h.group) {
      for (const auto& n : h.typing_names) who += (who.empty() ? "" : ", ") + n;
    }
    h.subtitle = std::string(common::trim_unicode_space(screen_text("gui-app-render-chat-9", {{"who", who}})));
    h.subtitle_colour = accent;
  } else if (!h.server_channel && h.group) {
    // The count is taken from the title, read as a list of names: "Ann, Bob" counts 2. A title
    // without commas counts as one.
    std::string base = screen_text("gui-members-count", {{"count", static_cast<double>(title_parts(h.title))}});
    h.subtitle = online > 0 ? screen_text("gui-app-render-chat-13", {{"base", base}, {"online", std::to_string(online)}})
                            : base;
  } else if (!h.server_channel) {
    if (online > 0) {
      h.subtitle = tr("gui-app-render-chat-14");
      h.subtitle_colour = accent;
    }
  } else if (h.server_name) {
    h.subtitle = online > 0 ? screen_text("gui-app-render-chat-10",
                                          {{"server", *h.server_name}, {"online", std::to_string(online)}})
                            : *h.server_name;
  }
  // Only a conversation of two has a peer whose picture can stand for it; groups and channels keep
  // the texture at 0.
  if (!h.server_channel && !h.group) {
    if (auto p = s.conversation_peers.find(conv); p != s.conversation_peers.end() && p->second.first) {
      if (auto a = s.user_avatars.find(p->second.second); a != s.user_avatars.end()) h.peer_avatar = a->second;
    }
  }
  h.calls_unencrypted = s.voice_unencrypted.contains(conv);
  return h;
}

// Draws the bar's text and its unpin button and reports a click on the button. The result is set
// inside the content function, which `framed` has finished by the time it is returned.
bool render_chat_pinned_frame(Rgba accent, std::string_view pinned_text) {
  using namespace chat_view_parts;
  bool unpin = false;
  framed({12, 4, 8, 4}, 0.0F, [&](float inner) {
    ImVec2 left = ImGui::GetCursorScreenPos();
    ImGui::BeginGroup();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
    ImGui::PushStyleColor(ImGuiCol_Text, im_vec4(accent));
    label_small_strong(tr("gui-app-render-chat-30"));
    ImGui::PopStyleColor();
    // 40 px are kept free for the button: an inner width of 300 leaves 260 for the text. The text
    // never gets less than 40.
    std::string shown = elide(pinned_text, ImGui::GetFontSize(), std::max(40.0F, inner - 40.0F));
    label(shown);
    if (shown != pinned_text) hover_text(pinned_text);
    ImGui::PopStyleVar();
    ImGui::EndGroup();
    // The unpin button at the right end, centred on the text column.
    float column_bottom = ImGui::GetItemRectMax().y;
    // The small button: no vertical padding, as the close buttons of the other bars.
    float bw = ImGui::CalcTextSize("×").x + ImGui::GetStyle().FramePadding.x * 2;
    // The button is set outside the normal flow, so the cursor is put back afterwards and the
    // button adds no line under the text.
    ImVec2 after = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(
        ImVec2(left.x + inner - bw, (left.y + column_bottom - ImGui::GetTextLineHeight()) * 0.5F));
    if (small_button("×##unpin")) unpin = true;
    hover_text(tr("gui-app-render-chat-31"));
    ImGui::SetCursorScreenPos(after);
  });
  return unpin;
}

void render_chat_empty_hint(float width) {
  using namespace chat_view_parts;
  ImGui::BeginGroup();
  float h = ImGui::GetContentRegionAvail().y;
  // The hint starts two fifths down, counted on at most 160 px of height, so about 64 px is the
  // furthest it goes in a tall window.
  ImGui::Dummy(ImVec2(width, to_32nds(0.4F * std::min(h, 160.0F))));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  weak_label(tr("gui-app-render-chat-53"));
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
}

void render_chat_view(ChatState& s, const Sender<backend::BackendCommand>& commands, WindowShell& window) {
  using namespace chat_view_parts;
  if (!s.selected_conversation) {
    float avail = ImGui::GetContentRegionAvail().x;
    // An area of 1000 gives a hint 400 wide with 300 on either side. Under 280 the hint is wider
    // than the area and the padding is 0.
    float w = std::clamp(avail, 280.0F, 400.0F);
    float pad = std::max(avail - w, 0.0F) * 0.5F;
    if (pad > 0) {
      ImGui::Dummy(ImVec2(pad, 0));
      ImGui::SameLine(0, 0);
    }
    render_chat_empty_hint(w);
    return;
  }
  // A copy, so every part of this frame works on the same conversation even if one of them changes
  // the selection.
  const Uuid conv = *s.selected_conversation;
  ChatHeaderData h = chat_header_data(s, conv);
  first_requests(s, commands, conv);
  render_chat_header(s, commands, h, conv);
  ImGui::Dummy(ImVec2(0, 2));
  if (s.search_open) {
    framed({8, 6, 8, 6}, 6.0F, [&](float) { chat_search_row(s, conv, h.title); });
    ImGui::Dummy(ImVec2(0, 4));
  }
  pinned_bar(s, commands, conv);
  stray_members_bar(s, commands, conv);
  // These are windows of their own and take no room in the column.
  floating_windows(s, commands, window, conv);
  bool in_room = s.room && s.room->conversation_id == conv;
  auto speakers = s.room_speakers.find(conv);
  // The strip shows for the user's own room here, and also without joining while there are
  // speakers listed for the conversation.
  if (in_room || (speakers != s.room_speakers.end() && !speakers->second.empty())) {
    framed({8, 5, 8, 5}, 6.0F, [&](float) { chat_room_strip(s, commands, conv, h.title); });
    ImGui::Dummy(ImVec2(0, 4));
  }
  chat_video_area(s, window, conv);
  typing_poll(s, commands, conv);

  // The composer stands at the bottom at the height it needed in the last frame; the list fills
  // the rest.
  ImGuiStorage* memory = ImGui::GetStateStorage();
  ImGuiID composer_key = ImGui::GetID("chat_input_height");
  float composer_h = memory->GetFloat(composer_key, 0.0F);
  ImVec2 avail = ImGui::GetContentRegionAvail();
  float spacing = ImGui::GetStyle().ItemSpacing.y;
  ImGui::PushStyleColor(ImGuiCol_ChildBg, im_vec4(s.palette.color(1)));
  // With 600 px left, a composer of 50 and a gap of 8, the list gets 542. In the first frame the
  // remembered height is 0, so the list takes nearly everything and the next frame corrects it. It
  // keeps 64 px even when that pushes the composer down.
  ImGui::BeginChild("chat_messages", ImVec2(avail.x, std::max(64.0F, avail.y - composer_h - spacing)), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  MessageListInput in;
  in.conversation_id = conv;
  in.fallback_author = h.title;
  // In a conversation of two the side of the bubble already tells who wrote it.
  in.show_sender_names = h.group || h.server_channel;
  if (h.server_channel) {
    if (auto e = s.server_emojis.find(s.channel_server.at(conv)); e != s.server_emojis.end()) in.custom_emoji = e->second;
  }
  message_list_scroll(s, commands, in);
  ImGui::EndChild();
  ImGui::PopStyleColor();
  float before = ImGui::GetCursorPosY();
  ImGui::BeginGroup();
  chat_composer(s, commands, h.title);
  ImGui::EndGroup();
  // Measured from cursor to cursor, so it includes the gap that ImGui adds after the group.
  float used = ImGui::GetCursorPosY() - before;
  // Half a pixel of tolerance keeps rounding from asking for repaints without end.
  if (std::abs(used - composer_h) > 0.5F) {
    memory->SetFloat(composer_key, used);
    s.repaint_soon = true;
  }
}

// Called in every frame but sends at most once in two seconds. The time of the last request is
// shared by all conversations, so after a switch the first request waits for what is left of the
// interval.
void typing_poll(ChatState& s, const Sender<backend::BackendCommand>& commands, const Uuid& conv) {
  auto now = s.clock();
  if (s.last_typing_poll && now - *s.last_typing_poll < std::chrono::seconds(2)) return;
  s.last_typing_poll = now;
  (void)commands.send(backend::command::FetchTyping{conv});
}

}  // namespace ravik::gui
