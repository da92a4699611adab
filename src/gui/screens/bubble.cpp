/*
 * Lays out and paints message bubbles and day separators. A row's content is submitted first,
 * because its measured size decides the background, which is then painted on a lower layer. An
 * invisible button over the whole bubble gives the row its height and its context menu. Own
 * bubbles stand at the right by means of the width remembered from an earlier frame, so a change
 * of width takes one more frame to settle. Requests made inside a bubble go into the slot passed
 * down to its parts.
 */
#include "gui/screens/bubble.h"

#include <algorithm>
#include <cmath>

#include <fmt/core.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "core/wire/file_ref.h"
#include "core/wire/forward.h"
#include "core/wire/sticker.h"
#include "gui/state/fonts.h"
#include "gui/widgets/widgets.h"
#include "gui/screens/chat_slots.h"
#include "gui/screens/message_text.h"
#include "gui/widgets/paint.h"
#include "i18n/i18n.h"

namespace ravik::gui {

// Helpers in a namespace of this file alone: units of the library are compiled together.
namespace bubble_parts {

constexpr float kMarginLeft = 10, kMarginRight = 10, kMarginTop = 6, kMarginBottom = 5;
constexpr float kOtherLead = 8;

// A filled rectangle whose four corners have their own radii.
void paint_bubble(ImDrawList* painter, ImVec2 a, ImVec2 b, const std::array<float, 4>& r, ImU32 colour) {
  // No radius may pass half the shorter side, or neighbouring arcs would overlap: a 40 by 24
  // bubble cuts a radius of 14 to 12.
  float limit = std::min(b.x - a.x, b.y - a.y) * 0.5F;
  auto radius = [&](std::size_t i) { return std::clamp(r[i], 0.0F, limit); };
  float nw = radius(0), ne = radius(1), sw = radius(2), se = radius(3);
  painter->PathClear();
  // The arcs go clockwise from the north-west, as y grows downwards, so the path is one convex
  // outline. South-east therefore comes before south-west, unlike in the array.
  painter->PathArcTo(ImVec2(a.x + nw, a.y + nw), nw, IM_PI, IM_PI * 1.5F);
  painter->PathArcTo(ImVec2(b.x - ne, a.y + ne), ne, IM_PI * 1.5F, IM_PI * 2.0F);
  painter->PathArcTo(ImVec2(b.x - se, b.y - se), se, 0.0F, IM_PI * 0.5F);
  painter->PathArcTo(ImVec2(a.x + sw, b.y - sw), sw, IM_PI * 0.5F, IM_PI);
  painter->PathFillConvex(colour);
}

TextLook text_look(const BubbleRow& row) {
  TextLook look;
  look.text = row.text_colour;
  look.strong = row.palette == nullptr ? row.text_colour : style_colors(row.palette->name, true).strong;
  look.code_background = style_rgba(ImGuiCol_FrameBg);
  look.spoiler = row.text_colour;
  look.spoiler_background = style_rgba(ImGuiCol_FrameBg);
  return look;
}

// A pin drawn from shapes: the font atlas holds no characters above U+FFFF.
void paint_pin(ImDrawList* painter, ImVec2 min, float size, ImU32 colour) {
  float r = size * 0.2F;
  ImVec2 head(min.x + size * 0.62F, min.y + size * 0.35F);
  painter->AddCircleFilled(head, r, colour);
  painter->AddLine(head, ImVec2(min.x + size * 0.25F, min.y + size * 0.85F), colour, 1.5F);
}

void details_line(const BubbleRow& row, float content_width) {
  std::string details;
  if (row.edited && !row.deleted) details += tr("gui-app-render-message-bubble-2");
  if (row.time) details += *row.time;
  // A pinned message still gets the line for its pin when there is neither a time nor an edit
  // mark.
  if (details.empty() && !row.pinned) return;
  ImFont* small = fonts().small != nullptr ? fonts().small : ImGui::GetFont();
  // Pushed before anything is measured, since CalcTextSize and GetFontSize use the current font.
  ImGui::PushFont(small);
  ImGui::PushStyleColor(ImGuiCol_Text, im_vec4(row.details_colour));
  // The pin mark and a space before the rest, as one block at the right.
  float pin = row.pinned ? ImGui::GetFontSize() + ImGui::CalcTextSize(" ").x : 0.0F;
  float space = right_aligned_space(content_width, ImGui::CalcTextSize(to_toolkit(details).c_str()).x + pin);
  if (space > 0) {
    ImGui::Dummy(ImVec2(space, 0));
    ImGui::SameLine(0, 0);
  }
  if (row.pinned) {
    ImVec2 at = ImGui::GetCursorScreenPos();
    // The pin itself is only painted, so this dummy reserves its width for the text that follows
    // and carries its description.
    ImGui::Dummy(ImVec2(pin, ImGui::GetTextLineHeight()));
    describe_last_item(WidgetRole::Label, "📌");
    paint_pin(ImGui::GetWindowDrawList(), at, ImGui::GetFontSize(), im_colour(row.details_colour));
    ImGui::SameLine(0, 0);
  }
  label(details);
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// Shows one of three bodies: the notice of a deleted message, the edit field, or the full content.
// Deletion is tested first, so a deleted message shows no edit field even if it has a buffer.
void bubble_body(const BubbleRow& row, BubbleContext& ctx, ActionSlot& slot) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 3));
  float start_x = ImGui::GetCursorScreenPos().x;
  ImGui::BeginGroup();
  if (row.deleted) {
    ImFont* italic = fonts().italic != nullptr ? fonts().italic : ImGui::GetFont();
    ImGui::PushFont(italic);
    ImGui::PushStyleColor(ImGuiCol_Text, im_vec4(row.details_colour));
    label(tr("gui-app-render-message-bubble-1"));
    ImGui::PopStyleColor();
    ImGui::PopFont();
  } else if (row.edit_buffer != nullptr) {
    ImGui::SetNextItemWidth(row.max_width);
    text_field("##edit_message", *row.edit_buffer);
    bubble_inline_edit_buttons(*row.edit_buffer, slot);
  } else {
    if (row.sender) {
      bool bold = push_bold_font();
      ImGui::PushStyleColor(ImGuiCol_Text, im_vec4(row.sender->colour));
      label(row.sender->name);
      ImGui::PopStyleColor();
      // Popped only when a bold font was pushed, which keeps the font stack balanced.
      if (bold) ImGui::PopFont();
    }
    if (row.quote) bubble_reply_quote(row, *row.quote, slot);
    ImGui::PushStyleColor(ImGuiCol_Text, im_vec4(row.text_colour));
    // The slot is written only when the content returns an action, so a request from the quote
    // above survives otherwise.
    if (auto action = render_bubble_content(row, ctx)) slot = std::move(*action);
    ImGui::PopStyleColor();
    if (row.link_preview != nullptr) bubble_link_preview(row, *row.link_preview, ctx);
    bubble_reactions(row, ctx, slot);
  }
  ImGui::EndGroup();
  // The group has just ended, so the last item's rectangle covers the whole body, and the details
  // align to its real right edge instead of the maximum width.
  details_line(row, ImGui::GetItemRectMax().x - start_x);
  ImGui::PopStyleVar();
}

}  // namespace bubble_parts

// A list 100 wide gives 120, 500 gives 350 and 1000 gives 560.
float max_bubble_width(float available) { return std::min(std::max(0.7F * available, 120.0F), 560.0F); }

float own_bubble_lead(float available, std::optional<float> remembered_width, float max_width) {
  using namespace bubble_parts;
  // Before a width is known, the widest bubble is assumed: the maximum width plus the two side
  // margins of 10. With 600 available and a maximum of 420 the lead is 152; once a width of 200 is
  // remembered it is 392.
  float w = remembered_width.value_or(max_width + 20.0F);
  return to_32nds(std::max(available - 8.0F - w, 8.0F));
}

std::optional<BubbleAction> render_bubble_content(const BubbleRow& row, BubbleContext& ctx) {
  using namespace bubble_parts;
  std::string_view body = row.text;
  std::optional<wire::Forwarded> forward = wire::parse_forwarded(body);
  if (forward) {
    ImGui::PushStyleColor(ImGuiCol_Text, im_vec4(scaled(row.text_colour, 0.8F)));
    label(screen_text("gui-app-render-bubble-content-1", {{"from", forward->from}}));
    ImGui::PopStyleColor();
    // The checks below see the inner message, so a forwarded file or sticker is drawn as an
    // attachment under the forwarding line.
    body = forward->inner;
  }
  // A message with an entry among the loaded images is drawn as an attachment without parsing its
  // text.
  if (ctx.state.message_images.contains(row.conversation_id) &&
      ctx.state.message_images.at(row.conversation_id).contains(row.message_id)) {
    return bubble_attachment(row, body, ctx);
  }
  if (wire::parse_sticker_body(body) || wire::parse_file_ref(body)) return bubble_attachment(row, body, ctx);
  TextLook look = text_look(row);
  EmojiContext emoji{ctx.custom_emoji, &ctx.state.emoji_textures, &ctx.state.emoji_requested, &ctx.commands};
  render_bubble_content_text(body, look, emoji, row.max_width);
  return std::nullopt;
}

void render_message_row(const BubbleRow& row, BubbleContext& ctx, ActionSlot& slot, ScreenRect& out) {
  using namespace bubble_parts;
  ImGuiStorage* memory = ImGui::GetStateStorage();
  ImGuiID width_key = ImGui::GetID(fmt::format("bubble_width/{}/{}", row.conversation_id.to_string(), row.message_id).c_str());
  std::optional<float> remembered;
  // Widths are never negative, so the default of -1 marks a row that has not been measured yet.
  if (float* w = memory->GetFloatRef(width_key, -1.0F); *w >= 0.0F) remembered = *w;

  float lead = row.own ? own_bubble_lead(row.available, remembered, row.max_width) : kOtherLead;
  ImGui::Dummy(ImVec2(lead, 0));
  ImGui::SameLine();

  ImDrawList* painter = ImGui::GetWindowDrawList();
  ImDrawListSplitter layers;
  // Content goes to channel 1 and the background to channel 0. Merging puts channel 0 underneath,
  // although it is painted later, when the size is known.
  layers.Split(painter, 2);
  layers.SetCurrentChannel(painter, 1);
  ImVec2 start = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(start.x + kMarginLeft, start.y + kMarginTop));
  ImGui::BeginGroup();
  // The wrap position is relative to the window, hence GetCursorPos here and not the screen
  // position used above.
  ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + row.max_width);
  bubble_body(row, ctx, slot);
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  ImVec2 inner_max = ImGui::GetItemRectMax();
  ImVec2 end(inner_max.x + kMarginRight, inner_max.y + kMarginBottom);
  layers.SetCurrentChannel(painter, 0);
  paint_bubble(painter, start, end, row.radii, im_colour(row.fill));
  layers.Merge(painter);

  // The whole bubble is one item: the row's height, and the place a secondary click opens
  // the menu. Items inside were submitted first and keep their own clicks.
  ImGui::SetCursorScreenPos(start);
  std::string id = fmt::format("##bubble{}", row.message_id);
  // ImGui does not accept an invisible button with a side of 0, so each side is at least 1.
  ImGui::InvisibleButton(id.c_str(), ImVec2(std::max(1.0F, end.x - start.x), std::max(1.0F, end.y - start.y)),
                         ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
  out = {start.x, start.y, end.x, end.y};
  // Messages with a negative id and deleted ones get no context menu.
  if (row.message_id >= 0 && !row.deleted) bubble_context_menu(row, ctx, slot);

  if (row.own) {
    float w = end.x - start.x;
    // Changes of up to half a point are ignored, so rounding does not cause endless repaints. A
    // bubble growing from 200 to 260 is stored, and the next frame moves its start 60 to the left
    // if there is room.
    if (!remembered || std::abs(*remembered - w) > 0.5F) {
      memory->SetFloat(width_key, w);
      ctx.state.repaint_soon = true;
    }
  }
}

void render_day_chip(std::string_view date_text, Rgba fill, Rgba text, float available) {
  using namespace bubble_parts;
  float t = label_width(date_text);
  // The 10 is the chip's side padding: with 400 available and a label 80 wide the lead is 150, and
  // the chip runs from 150 to 250.
  float lead = to_32nds(std::max((available - t) * 0.5F - 10.0F, 0.0F));
  if (lead > 0) {
    ImGui::Dummy(ImVec2(lead, 0));
    ImGui::SameLine(0, 0);
  }
  ImVec2 start = ImGui::GetCursorScreenPos();
  ImVec2 ts = ImGui::CalcTextSize(to_toolkit(date_text).c_str());
  ImVec2 end(start.x + ts.x + 20, start.y + ts.y + 6);
  ImGui::GetWindowDrawList()->AddRectFilled(start, end, im_colour(fill), 10.0F);
  ImGui::SetCursorScreenPos(ImVec2(start.x + 10, start.y + 3));
  ImGui::PushStyleColor(ImGuiCol_Text, im_vec4(text));
  label(date_text);
  ImGui::PopStyleColor();
  // The label covered only the text, so the cursor goes back and a dummy claims the whole chip,
  // padding included, for the layout.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(end.x - start.x, end.y - start.y));
}

}  // namespace ravik::gui
