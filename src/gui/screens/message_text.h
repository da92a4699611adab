#pragma once
// The text of a message inside its bubble: inline markup (bold, italic, code, spoilers), the
// server's custom emoji written as :name:, and mentions written as "@" and a user name.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "common/uuid.h"
#include "gui/state/chat_state.h"
#include "gui/state/markup.h"
#include "gui/backend/commands.h"
#include "gui/backend/events.h"

struct ImFont;

namespace ravik::gui {

struct Segment {
  enum class Kind : std::uint8_t { Text = 0, Emoji = 1 };
  Kind kind = Kind::Text;
  std::string_view text;  // for an emoji, the name between the colons
  friend bool operator==(const Segment&, const Segment&) = default;
};

std::vector<Segment> split_emoji_shortcodes(std::string_view text, const std::function<bool(std::string_view)>& is_known);
bool is_known_custom_emoji(std::span<const backend::NamedId> emoji, std::string_view name);
// Bytes of the user name at the start of the text (after the "@"); 0 when none starts there.
std::size_t mention_name_len(std::string_view text);

// One drawn piece of a message text.
struct TextPiece {
  enum class Kind : std::uint8_t { Text, Mention, HiddenSpoiler, Emoji };
  Kind kind = Kind::Text;
  InlineStyle style = InlineStyle::Plain;  // the format: a revealed spoiler draws as plain
  std::string text;                        // an emoji's is ":name:", drawn while it has no picture
  std::size_t run = 0;                     // index of the markup run it belongs to
  common::Uuid emoji_id;
  friend bool operator==(const TextPiece&, const TextPiece&) = default;
};

// The pieces of the text, in order; `revealed` tells whether the spoiler run of that index was
// uncovered.
std::vector<TextPiece> message_text_pieces(std::string_view text, std::span<const backend::NamedId> emoji,
                                           const std::function<bool(std::size_t run)>& revealed);
// Appends the text as Text pieces with every mention as a Mention piece.
void append_text_with_mentions(std::vector<TextPiece>& out, std::string_view text, InlineStyle style,
                               std::size_t run);

// How the pieces are drawn.
struct TextLook {
  Rgba text, strong, code_background, mention{45, 212, 191, 255}, spoiler, spoiler_background;
  float emoji_scale = 1.5F;  // of the body font size
};

// What the text needs of the chat state to draw custom emoji.
struct EmojiContext {
  std::span<const backend::NamedId> emoji;
  const UuidMap<TextureId>* pictures = nullptr;
  UuidSet* requested = nullptr;
  const Sender<backend::BackendCommand>* commands = nullptr;
};

// Draws the text wrapped at `max_width`; asks once for each custom emoji picture not yet there.
void render_bubble_content_text(std::string_view text, const TextLook& look, const EmojiContext& emoji,
                                float max_width);

}  // namespace ravik::gui
