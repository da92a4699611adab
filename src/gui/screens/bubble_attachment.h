#pragma once
// What a bubble shows instead of text when its body carries something: a photo (its thumbnail
// until the file is here), a sticker, a voice or other audio file as a play row, any other file
// as a file row. Drawn every frame on the interface thread; a request of the user comes back as
// the bubble's action.
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "base/channel.h"
#include "core/wire/file_ref.h"
#include "core/wire/sticker.h"
#include "gui/state/chat_state.h"
#include "gui/backend/commands.h"
#include "gui/screens/bubble_action.h"

namespace ravik::gui {

// No photo is decoded larger than this square (the viewer's, sharp on a large screen): at most
// 16 MiB of pixels however large the sender made it.
inline constexpr std::uint32_t kPhotoSide = 2048;

// What the bubble hands over for one message.
struct AttachmentRow {
  Uuid conversation_id;
  std::int64_t message_id = 0;
  std::string_view body;  // after a forward's wrapping
  bool own = false;
  Rgba text_colour;
  float max_width = 0;
};

// The key of a message's file thumbnail among the conversation's message pictures: apart from
// message ids and from preview pictures' keys.
inline std::int64_t thumbnail_picture_key(std::int64_t message_id) { return -message_id - (std::int64_t{1} << 61); }

// The size a photo of w x h is drawn at in a bubble of that width: never enlarged.
std::pair<float, float> photo_size(float w, float h, float max_width);
// The size of a thumbnail of w x h: 240 wide, at most twice its own size.
std::pair<float, float> thumbnail_size(float w, float h);
// The size of a sticker picture of w x h: its longer side 160, at most the bubble's width wide.
std::pair<float, float> sticker_size(float w, float h, float max_width);

// Releases the textures of the conversation's message pictures (photos, thumbnails, preview
// pictures) and the decoded pixels kept for the window.
void release_conversation_pictures(ChatState& s, const Uuid& conversation_id);

// Draws what the body carries; the action asked for this frame, if any.
std::optional<BubbleAction> render_bubble_attachment(ChatState& s, const Sender<backend::BackendCommand>& commands,
                                                     const AttachmentRow& row);

}  // namespace ravik::gui
