#include "gui/screens/chat_slots.h"

#include <fmt/core.h>
#include <imgui.h>

#include "gui/app/markup.h"
#include "gui/dialogs/widgets.h"
#include "gui/screens/paint.h"
#include "i18n/i18n.h"

namespace ravik::gui {

// Helpers in a namespace of this file alone: units of the library are compiled together.
namespace chat_slots_parts {

void line_in(Rgba colour, std::string_view text) {
  // Wraps at the bubble's width, which the row has set.
  ImGui::PushStyleColor(ImGuiCol_Text, im_vec4(colour));
  label(text);
  ImGui::PopStyleColor();
}

}  // namespace chat_slots_parts

void bubble_reply_quote(const BubbleRow& row, const ReplyQuote& quote, ActionSlot& slot) {
  using namespace chat_slots_parts;
  std::string text = quote.author.empty() ? quote.text : fmt::format("{}: {}", quote.author, quote.text);
  line_in(row.details_colour, fmt::format("↩ {}", text));
  if (ImGui::IsItemClicked()) slot = bubble_action::JumpToMessage{quote.message_id};
}

std::optional<BubbleAction> bubble_attachment(const BubbleRow& row, std::string_view body, BubbleContext&) {
  using namespace chat_slots_parts;
  line_in(row.text_colour, message_preview(body));
  return std::nullopt;
}

void bubble_link_preview(const BubbleRow& row, const common::Preview& preview, BubbleContext&) {
  using namespace chat_slots_parts;
  line_in(row.details_colour, preview.title.empty() ? preview.url : preview.title);
}

void bubble_reactions(const BubbleRow& row, ActionSlot&) {
  using namespace chat_slots_parts;
  if (row.reactions == nullptr || row.reactions->empty()) return;
  std::string chips;
  for (const auto& [emoji, users] : *row.reactions) {
    if (users.empty()) continue;
    chips += fmt::format("{}{} {}", chips.empty() ? "" : "  ", emoji, users.size());
  }
  if (!chips.empty()) line_in(row.details_colour, chips);
}

void bubble_context_menu(const BubbleRow&, std::string_view, ActionSlot&) {}

void bubble_inline_edit_buttons(std::string& buffer, ActionSlot& slot) {
  using namespace chat_slots_parts;
  if (button(tr("gui-app-render-home-menu-3"))) slot = bubble_action::SaveEdit{buffer};
  ImGui::SameLine();
  if (button(std::string(tr("gui-app-render-chat-33")) + "##edit")) slot = bubble_action::CancelEdit{};
}

void toggle_voice_playback(ChatState&, const Uuid&, std::int64_t) {}

void chat_composer(ChatState&, const Sender<backend::BackendCommand>&, std::string_view) {}
void chat_more_menu(ChatState&, const Sender<backend::BackendCommand>&, const Uuid&) {}
void chat_search_row(ChatState&, const Uuid&, std::string_view) {}
void chat_room_controls(ChatState&, const Sender<backend::BackendCommand>&, const Uuid&) {}
void chat_room_strip(ChatState&, const Sender<backend::BackendCommand>&, const Uuid&, std::string_view) {}
void chat_video_area(ChatState&, const Uuid&) {}
void members_window_body(ChatState&, const Sender<backend::BackendCommand>&, bool) {}
void key_verification_body(ChatState& s) {
  using namespace chat_slots_parts;
  if (s.safety_number.number) label(*s.safety_number.number);
}

}  // namespace ravik::gui
