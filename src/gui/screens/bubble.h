#pragma once
// One row of the message list: the bubble of a message with its sender line, reply quote,
// content, link preview, reactions and line of details, and the day separator between days.
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "common/link_preview.h"
#include "gui/state/chat_state.h"
#include "gui/backend/commands.h"
#include "gui/screens/bubble_action.h"

namespace ravik::gui {

struct ReplyQuote {
  std::string author;  // empty when the quoted message is not loaded
  std::string text;
  std::int64_t message_id = 0;
};

struct SenderLine {
  std::string name;
  Rgba colour;
};

// What the list gives each row.
struct BubbleRow {
  Uuid conversation_id;
  std::int64_t message_id = 0;
  std::string_view text;  // without the own-message marker
  bool own = false, deleted = false, edited = false, pinned = false, may_moderate = false;
  std::optional<SenderLine> sender;
  std::optional<ReplyQuote> quote;
  std::optional<std::string> time;
  const std::map<std::string, UuidSet>* reactions = nullptr;
  const common::Preview* link_preview = nullptr;
  Uuid own_user_id;
  Rgba fill, text_colour, details_colour;
  std::array<float, 4> radii{};  // north-west, north-east, south-west, south-east
  const ThemePalette* palette = nullptr;
  float available = 0, max_width = 0;
  std::string* edit_buffer = nullptr;  // only for the message being edited
  bool playing = false;
  float progress = 0;
};

// What every bubble of the list shares.
struct BubbleContext {
  ChatState& state;
  const Sender<backend::BackendCommand>& commands;
  std::span<const backend::NamedId> custom_emoji;
};

// The bubble's rectangle on the screen, for scrolling to it.
struct ScreenRect {
  float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
};

// Draws the row; what the user asked for lands in `slot`.
void render_message_row(const BubbleRow& row, BubbleContext& ctx, ActionSlot& slot, ScreenRect& out);
// The day separator, centred in the width available to the list.
void render_day_chip(std::string_view date_text, Rgba fill, Rgba text, float available);
// The content of the bubble by what the text carries: a forwarded message, an attachment, a
// sticker, or text with markup.
std::optional<BubbleAction> render_bubble_content(const BubbleRow& row, BubbleContext& ctx);

// The leading space of an own bubble from the width it had in the last frame.
float own_bubble_lead(float available, std::optional<float> remembered_width, float max_width);
// The length rounded to a multiple of 1/32 point, as the list's spaces are.
inline float to_32nds(float v) { return std::round(v * 32.0F) / 32.0F; }
// The bubble's widest extent: 70 % of the list, kept between 120 and 560.
float max_bubble_width(float available);

}  // namespace ravik::gui
