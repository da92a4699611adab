#pragma once
// The call's video in the chat view: one featured tile large and the others in a row under it
// or a column beside it, avatar cards for people without camera video, a handle that resizes the
// strip, and the same arrangement full screen.
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "gui/state/chat_state.h"
#include "gui/state/video_key.h"
#include "gui/state/window.h"
#include "gui/screens/room_controls.h"

namespace ravik::gui {

// True while the window is in full screen for call video.
extern std::atomic<bool> g_video_fullscreen;

struct VideoTileContext {
  const ParticipantNames* names = nullptr;
  std::string own_name;
  std::vector<Uuid> speaking;
  bool own_speaking = false;
  const VideoTextures* textures = nullptr;
  VideoTextures* drawn = nullptr;  // takes the size each tile is drawn at
};

struct VideoStripInput {
  std::optional<VideoKey> featured;  // none while nobody sends video: the row of cards alone
  const VideoTextures* textures = nullptr;
  std::vector<VideoKey> tiles;  // never holds `featured`
  VideoTileContext tile_context;
  Uuid conversation_id;
  std::optional<VideoKey> clicked;  // written
  bool toggle_fullscreen = false;   // written
};

// Height over width of a key's texture; 9 / 16 without one.
float video_aspect(const VideoTextures& textures, const VideoKey& key);

// Where the tiles go in an area of `width` x `height`.
struct VideoArrangement {
  bool side_by_side = false;
  float featured_width = 0, featured_height = 0;
  float lead_space = 0;      // before the featured tile (stacked) or the column (side by side)
  float column_width = 0;    // side by side only
  std::vector<ImVec2> tiles;  // the size of each other tile
};
VideoArrangement arrange_video(float width, float height, float featured_aspect, const std::vector<float>& tile_aspects);

// "You" for the nil id, else the participant's name.
std::string video_tile_caption(const ParticipantNames& names, const Uuid& user_id);

void render_video_tile(const VideoTileContext& context, const VideoKey& key, std::optional<VideoKey>& clicked,
                       float width, float height);
void render_chat_video_strip(VideoStripInput& input, float width, float height);
void video_fullscreen_view(ImVec2 window_min, ImVec2 window_size, VideoStripInput& input);

// The strip's height: the custom one, else from the featured tile's aspect, within
// 110 .. max(110, min(available - 220, available * 0.62)).
float video_strip_height(std::optional<float> custom, std::optional<float> featured_aspect, bool has_tiles,
                         float available_width, float available_height);

// The whole area for the open conversation while its room is connected and carries video; it
// stays (the cards of who is there) while nobody sends a picture.
void render_call_video_area(ChatState& state, WindowShell& window, const Uuid& conversation);

}  // namespace ravik::gui
