#pragma once
// The emoji and sticker picker above the compose row, and the square glyph buttons of that row.
#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "gui/state/chat_state.h"
#include "gui/backend/commands.h"

namespace ravik::gui {

// The standard emoji in the order the picker offers them.
inline constexpr std::array<std::string_view, 42> kStandardEmoji = {
    "😀", "😂", "😅", "😉", "😊", "😍", "😘", "😜", "🤔", "🙂", "🙃", "😎", "😢", "😭",
    "😡", "😱", "😴", "🥳", "😇", "🤗", "🤝", "🙏", "👍", "👎", "👏", "🙌", "💪", "✌️",
    "🤞", "👋", "❤️", "🔥", "💯", "🎉", "✅", "❌", "⭐", "☕", "🍕", "🚀", "💤", "😏"};

// A button showing one emoji glyph at `glyph_size`, of a fixed size; recorded by the glyph.
bool emoji_button(std::string_view glyph, float glyph_size, float width, float height);

// A compose-row button (32 x 30, glyph at 16 points) with its hover text.
bool render_icon_button(std::string_view glyph, std::string_view tooltip);

// The custom emoji's code as typed into a message.
std::string emoji_code(std::string_view name);

// The picker body. `custom_emoji`: the emoji of the open channel's server (empty elsewhere).
void render_chat_emoji_picker(ChatState& state, const Sender<backend::BackendCommand>& commands,
                              const Uuid& conversation, const std::vector<backend::NamedId>& custom_emoji);

void render_custom_emoji_grid(const std::vector<backend::NamedId>& custom_emoji, std::string& composer_text,
                              const UuidMap<TextureId>& textures, UuidSet& requested,
                              const Sender<backend::BackendCommand>& commands);
void render_standard_emoji_grid(std::string& composer_text);
void render_sticker_grid(const std::vector<backend::NamedId>& stickers, bool& picker_open,
                         const UuidMap<TextureId>& textures, UuidSet& requested,
                         const Sender<backend::BackendCommand>& commands, const Uuid& server, const Uuid& conversation);

}  // namespace ravik::gui
