#pragma once
// The built-in pictures of the quick-reaction emoji and the emoji button that shows them: these
// six are drawn from pictures inside the program so that they look alike everywhere; any other
// emoji is drawn as text.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "gui/state/chat_state.h"

namespace ravik::gui {

// The quick reactions, in the order the chips and the message menu show them.
inline constexpr std::array<std::string_view, 5> kQuickReactions = {"\U0001F44D", "\u2764\uFE0F", "\U0001F602",
                                                                   "\U0001F62E", "\U0001F622"};

// Whether the text is one of the six emoji with a built-in picture (the heart only with its
// variation selector).
bool has_builtin_emoji(std::string_view emoji);
// The decoded 72 x 72 picture of such an emoji.
std::optional<backend::RgbaImage> builtin_emoji_picture(std::string_view emoji);

// The texture of a built-in emoji, made on first use as "emoji-<text>" and then served from the
// cache; none for any other text.
std::optional<TextureId> emoji_texture(
    const std::function<TextureId(std::string_view, const backend::RgbaImage&)>& load,
    std::map<std::string, TextureId>& cache, std::string_view emoji);

// One emoji button (the picture at 16 x 16 when there is one, else the text) with an optional
// count; true when clicked. `id_salt` keeps buttons of the same emoji apart.
bool emoji_image(ChatState& s, std::string_view emoji, std::optional<std::size_t> count, bool selected,
                 std::string_view id_salt);

}  // namespace ravik::gui
