#pragma once
// Avatars and the rail's items: the colour an id always gets, initials, pictures asked for once
// and drawn when they have arrived, the server item with its unread badge, the accent button and
// the bookmark badge of the conversation with oneself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "gui/state/chat_state.h"
#include "gui/backend/commands.h"

struct ImDrawList;

namespace ravik::gui {

struct AvatarColors {
  Rgba fill, text;
};

// The entry of the eight avatar colour pairs that the id's text form hashes to.
std::size_t avatar_palette_index(const Uuid& id);
AvatarColors avatar_palette_entry(const Uuid& id);
// The fill colour of the id.
Rgba avatar_colors(const Uuid& id);
// Initials of the first two words, or "?".
std::string avatar_initials_or_mark(std::string_view name);

// A picture of `size` points when it has arrived, else a stand-in glyph; the picture is asked
// for once per id.
void paint_user_avatar(ChatState& state, const Sender<backend::BackendCommand>& commands, const Uuid& user_id,
                       float size);
void paint_server_avatar(ChatState& state, const Sender<backend::BackendCommand>& commands,
                         const Uuid& server_id, float size);
// Marks the user's picture as asked for; true when it had not been (the caller then sends).
bool first_avatar_request(UuidSet& requested, const Uuid& id);

// The unread badge radius and text of a rail item.
struct RailBadge {
  float radius = 0;
  std::string text;
};
RailBadge rail_badge(std::uint64_t unread);

// One 48 x 48 rail item; true when clicked. `column_left` is the rail's left edge.
bool rail_item(std::string_view label, bool selected, TextureId texture, std::string_view initials_text, Rgba fill,
               std::uint64_t unread, float column_left);

// A button in the accent colours; true when clicked.
bool accent_button(std::string_view text, float width = 0, float height = 34);

// The round bookmark badge of the own notes conversation, inside the rectangle.
void paint_badge_icon(ImDrawList* painter, float min_x, float min_y, float max_x, float max_y, Rgba colour);

// Opens the settings window with fresh device lists, unless it is open already.
void load_audio_devices_once(const Sender<backend::BackendCommand>& commands, ChatState& state);

}  // namespace ravik::gui
