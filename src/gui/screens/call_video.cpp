/*
 * Shows the pictures of a call, the user's own camera included, as a featured tile with smaller
 * ones around it, either in a resizable strip or over the full screen. Each frame
 * render_call_video_area collects the pictures, brings the textures in line with them, picks the
 * featured tile and lists the rest, adding avatar cards for people without a camera picture. The
 * sizes are computed first and the tiles drawn from them in the same order. Clicks and the
 * full-screen request are only noted in VideoStripInput while drawing and are applied to the room
 * at the end.
 */
#include "gui/screens/call_video.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "core/voice/video_receive.h"
#include "core/voice/video_source.h"
#include "gui/state/chat_style.h"
#include "gui/widgets/widgets.h"
#include "gui/screens/avatars.h"
#include "gui/screens/bubble.h"
#include "gui/widgets/paint.h"
#include "i18n/i18n.h"

namespace ravik::gui {

// Whether this code has put the window in full screen. It is kept outside the room state so that
// leave_fullscreen can restore the window even when the room no longer exists.
std::atomic<bool> g_video_fullscreen{false};

namespace {

constexpr Rgba kAvatarCard{43, 47, 51, 255};
constexpr Rgba kSpeakingOutline{79, 174, 78, 255};
constexpr Rgba kStripFill{11, 13, 15, 255};
// Every tile of the horizontal row has this height and a width that follows from its aspect;
// arrange_video sets the same height aside under the featured tile.
constexpr float kRowTileHeight = 92.0F;
constexpr float kTileGap = 6.0F;
// Lower limit of the strip height, for the automatic height as well as for one dragged by the
// user.
constexpr float kMinStrip = 110.0F;

bool is_speaking(const VideoTileContext& c, const Uuid& id) {
  return std::find(c.speaking.begin(), c.speaking.end(), id) != c.speaking.end();
}

// The text sits 6 points in from the left and bottom edges; its position is worked back from the
// bottom by the font size, so it holds for any tile height.
void caption_text(ImDrawList* painter, ImVec2 min, ImVec2 max, std::string_view text) {
  const float size = 12.0F;
  paint_text(painter, ImVec2(min.x + 6.0F, max.y - 6.0F - size), size, IM_COL32(255, 255, 255, 255), text);
}

// The row of the other tiles, as wide as they are up to the whole width, with a scroll bar only
// when they do not fit.
void tile_row(VideoStripInput& in, const VideoArrangement& a, float width) {
  const ImGuiID scroll = ImGui::GetID(fmt::format("video_strip{}", in.conversation_id.to_string()).c_str());
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // Adds the spacing that SameLine puts between tiles, but none before the first: two tiles of 160
  // with a spacing of 8 make 328.
  float content = 0;
  for (std::size_t i = 0; i < a.tiles.size(); ++i) content += a.tiles[i].x + (i > 0 ? spacing : 0.0F);
  const bool overflows = content > width;
  // When the row overflows, the child grows by the scroll bar's thickness, so that the bar does
  // not take its room from the tiles.
  const ImVec2 size(std::max(64.0F, std::min(content, width)),
                    std::max(64.0F, kRowTileHeight + (overflows ? ImGui::GetStyle().ScrollbarSize : 0.0F)));
  ImGui::BeginChild(scroll, size, false, ImGuiWindowFlags_HorizontalScrollbar);
  for (std::size_t i = 0; i < in.tiles.size(); ++i) {
    if (i > 0) ImGui::SameLine();
    // a.tiles is read with the index of in.tiles, so the arrangement must come from this very
    // list, in the same order and with no tile added since.
    render_video_tile(in.tile_context, in.tiles[i], in.clicked, a.tiles[i].x, a.tiles[i].y);
  }
  ImGui::EndChild();
}

// Three layouts: no featured tile gives just the row, otherwise the row goes under the featured
// tile or the tiles form a column to its right, as arrange_video decided.
void place_tiles(VideoStripInput& in, const VideoArrangement& a, float width) {
  if (!in.featured) {
    if (!in.tiles.empty()) tile_row(in, a, width);
    return;
  }
  if (!a.side_by_side) {
    ImGui::BeginGroup();
    if (a.lead_space > 0) {
      // An empty item as wide as the lead space, followed by SameLine without spacing, pushes the
      // featured tile to the middle. The row below begins at the left edge of the group again.
      ImGui::Dummy(ImVec2(a.lead_space, 0));
      ImGui::SameLine(0, 0);
    }
    render_video_tile(in.tile_context, *in.featured, in.clicked, a.featured_width, a.featured_height);
    if (!in.tiles.empty()) tile_row(in, a, width);
    ImGui::EndGroup();
    return;
  }
  render_video_tile(in.tile_context, *in.featured, in.clicked, a.featured_width, a.featured_height);
  ImGui::SameLine();
  ImGui::BeginGroup();
  // Here the lead space is vertical: it centres the column against the height of the featured
  // tile.
  if (a.lead_space > 0) ImGui::Dummy(ImVec2(a.column_width, a.lead_space));
  for (std::size_t i = 0; i < in.tiles.size(); ++i) {
    render_video_tile(in.tile_context, in.tiles[i], in.clicked, a.tiles[i].x, a.tiles[i].y);
  }
  ImGui::EndGroup();
}

// Without a featured tile the cards sit in one row, as under a featured one.
VideoArrangement arrangement_of(const VideoStripInput& in, float width, float height, const std::vector<float>& aspects) {
  if (in.featured) return arrange_video(width, height, video_aspect(*in.textures, *in.featured), aspects);
  VideoArrangement a;
  // Aspects are height over width, so dividing the row height by one gives the width: 92 / 0.5625
  // is about 164. The floor of 0.01 prevents a division by zero.
  for (float ai : aspects) a.tiles.emplace_back(kRowTileHeight / std::max(ai, 0.01F), kRowTileHeight);
  return a;
}

// One aspect for each entry of in.tiles, in the same order, which the drawing by index relies on.
std::vector<float> aspects_of(const VideoStripInput& in) {
  std::vector<float> out;
  out.reserve(in.tiles.size());
  for (const auto& k : in.tiles) out.push_back(video_aspect(*in.textures, k));
  return out;
}

// Four corner brackets over the button just added: the font has no glyph for the full-screen sign.
void paint_fullscreen_icon(ImDrawList* painter, ImVec2 min, ImVec2 max) {
  const ImU32 c = last_item_text_colour();
  // In a button of 24 by 24 the brackets span a square of 12 points, each arm 4 long, which leaves
  // gaps of 4 between them.
  const float in = 6.0F, arm = 4.0F;
  const ImVec2 a(min.x + in, min.y + in), b(max.x - in, max.y - in);
  const std::array<std::array<ImVec2, 3>, 4> corners = {{
      {ImVec2(a.x, a.y + arm), a, ImVec2(a.x + arm, a.y)},
      {ImVec2(b.x - arm, a.y), ImVec2(b.x, a.y), ImVec2(b.x, a.y + arm)},
      {ImVec2(b.x, b.y - arm), b, ImVec2(b.x - arm, b.y)},
      {ImVec2(a.x + arm, b.y), ImVec2(a.x, b.y), ImVec2(a.x, b.y - arm)},
  }};
  for (const auto& corner : corners) painter->AddPolyline(corner.data(), 3, c, ImDrawFlags_None, 1.5F);
}

void leave_fullscreen(WindowShell& window) {
  // The exchange clears the flag and tells whether it was set, so the window is switched back once
  // and not again on each later frame without video.
  if (g_video_fullscreen.exchange(false)) window.set_fullscreen(false);
}

// The size a picture is uploaded at: that of its tile, when the tile is much smaller. The texture
// is then a fraction of the picture to copy and to sample each frame; a tile about as large as
// the picture takes it as it is.
std::pair<std::uint32_t, std::uint32_t> upload_size(const VideoTexture* known, std::uint32_t w, std::uint32_t h) {
  // A picture that has not been drawn yet has no tile size to go by and is uploaded whole;
  // render_video_tile records the size, and the next frame can shrink it.
  if (known == nullptr || known->drawn_width == 0 || known->drawn_height == 0) return {w, h};
  // Shrinks only when both sides of the tile are at most three quarters of the picture's. For a
  // picture 1920 wide the limit is 1440: a tile 480 wide passes, one 1500 wide keeps the full
  // size.
  if (known->drawn_width * 4 > w * 3 || known->drawn_height * 4 > h * 3) return {w, h};
  return {known->drawn_width, known->drawn_height};
}

// Each pixel of the result is the mean of the block of the picture it covers. The rows of a
// block are first summed down into one row, a loop over bytes that the compiler widens; the
// columns of each block are then summed along that row.
backend::RgbaImage shrink_rgba(const Bytes& pixels, std::uint32_t w, std::uint32_t h, std::uint32_t tw,
                               std::uint32_t th) {
  // tw and th must not be 0, as they are divisors below; render_video_tile records at least 1 for
  // each, and upload_size passes over a size of 0.
  backend::RgbaImage out{Bytes(static_cast<std::size_t>(tw) * th * 4), tw, th};
  std::vector<std::uint32_t> x0(tw), x1(tw);
  for (std::uint32_t ox = 0; ox < tw; ++ox) {
    // Source columns from x0 up to but not including x1 make one result pixel. With w 10 and tw 4
    // the blocks are 0-2, 2-5, 5-7 and 7-10: uneven, but without gap or overlap. The max keeps a
    // block from being empty, which would make n zero.
    x0[ox] = ox * w / tw;
    x1[ox] = std::max(x0[ox] + 1, (ox + 1) * w / tw);
  }
  const std::size_t row_bytes = static_cast<std::size_t>(w) * 4;
  std::vector<std::uint32_t> column(row_bytes);
  for (std::uint32_t oy = 0; oy < th; ++oy) {
    const std::uint32_t y0 = oy * h / th, y1 = std::max(y0 + 1, (oy + 1) * h / th);
    // The sums are reused for each result row and must start from zero, or the rows above would
    // add to the brightness.
    std::fill(column.begin(), column.end(), 0U);
    for (std::uint32_t y = y0; y < y1; ++y) {
      const std::uint8_t* row = pixels.data() + static_cast<std::size_t>(y) * row_bytes;
      std::uint32_t* sum = column.data();
      for (std::size_t i = 0; i < row_bytes; ++i) sum[i] += row[i];
    }
    std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(oy) * tw * 4;
    for (std::uint32_t ox = 0; ox < tw; ++ox) {
      std::uint32_t acc[4] = {};
      for (std::uint32_t x = x0[ox]; x < x1[ox]; ++x) {
        for (int c = 0; c < 4; ++c) acc[c] += column[static_cast<std::size_t>(x) * 4 + c];
      }
      // Number of source pixels in the block. Adding half of it before dividing rounds to the
      // nearest value: a sum of 7 over 4 pixels gives (7 + 2) / 4 = 2 rather than 1.
      const std::uint32_t n = (x1[ox] - x0[ox]) * (y1 - y0);
      for (int c = 0; c < 4; ++c) dst[ox * 4 + c] = static_cast<std::uint8_t>((acc[c] + n / 2) / n);
    }
  }
  return out;
}

// Brings the textures in line with the pictures: stale ones go; a new picture, or a tile drawn at
// another size, is uploaded again at the tile's size. An unchanged picture costs no upload.
void update_textures(VideoTextures& textures, WindowShell& window, const std::vector<voice::VideoSnapshotEntry>& frames) {
  auto key_of = [](const voice::VideoSnapshotEntry& f) { return VideoKey{f.user, static_cast<VideoKind>(f.tag)}; };
  for (auto it = textures.begin(); it != textures.end();) {
    const bool kept = std::any_of(frames.begin(), frames.end(), [&](const auto& f) { return key_of(f) == it->first; });
    if (kept) {
      ++it;
    } else {
      // The texture has to be released before the entry is erased, since the entry holds its id.
      window.release_texture(it->second.texture);
      it = textures.erase(it);
    }
  }
  for (const auto& f : frames) {
    // An entry without pixels uploads nothing, yet it counted as present in the loop above, so an
    // earlier texture of that key stays.
    if (!f.pixels || f.width == 0 || f.height == 0) continue;
    const VideoKey key = key_of(f);
    auto it = textures.find(key);
    const VideoTexture* known = it != textures.end() ? &it->second : nullptr;
    const auto [tw, th] = upload_size(known, f.width, f.height);
    // All of these must match to skip the upload: the same picture by its sequence number, and a
    // texture already at the size wanted now. A resized tile therefore uploads even a still
    // picture again.
    if (known != nullptr && known->sequence == f.sequence && known->texture_width == tw && known->texture_height == th) {
      continue;
    }
    const std::string name = fmt::format("video-{}-{}", f.user.to_string(), f.tag);
    const bool whole = tw == f.width && th == f.height;
    TextureId id = window.load_rgba_texture(name, whole ? backend::RgbaImage{*f.pixels, f.width, f.height}
                                                        : shrink_rgba(*f.pixels, f.width, f.height, tw, th));
    // Creates the entry or updates the old one in place; drawn_width and drawn_height are left
    // alone, so the measured tile size outlives the new picture.
    VideoTexture& t = textures[key];
    t.texture = id;
    t.sequence = f.sequence;
    // The size of the picture itself, not of the shrunk texture: video_aspect reads it, and the
    // layout must not shift with the rounding of a smaller texture.
    t.width = f.width;
    t.height = f.height;
    t.texture_width = tw;
    t.texture_height = th;
  }
}

}  // namespace

float video_aspect(const VideoTextures& textures, const VideoKey& key) {
  auto it = textures.find(key);
  // Avatar cards and pictures without a texture are laid out as 16:9, which is 9 / 16 = 0.5625 as
  // height over width.
  if (key.kind == VideoKind::NoVideo || it == textures.end()) return 0.5625F;
  return static_cast<float>(it->second.height) / std::max(static_cast<float>(it->second.width), 1.0F);
}

// Computes sizes only and draws nothing. `a` and the tile aspects are height over width;
// lead_space is horizontal when the tiles go below and vertical when they go beside.
VideoArrangement arrange_video(float width, float height, float a, const std::vector<float>& tile_aspects) {
  VideoArrangement out;
  float wf = width, hf = height;
  if (!tile_aspects.empty()) {
    // Beside when the featured tile at full width would not leave room for the row. At 1000 x 400
    // and 0.5625 it would be 562.5 high with only 400 - 92 - 6 = 302 free, so the tiles go beside
    // and the featured width is limited to 1000 - 164 - 6 = 830.
    if (width * a > height - kRowTileHeight - kTileGap) {
      out.side_by_side = true;
      wf = width - 164.0F - kTileGap;
    } else {
      hf = height - kRowTileHeight - kTileGap;
    }
  }
  // The tighter of the two limits wins, which keeps the aspect: in the example above 400 / 0.5625
  // = 711 is less than 830, so the tile becomes 711 x 400.
  float fw = std::min(wf, hf / std::max(a, 0.01F));
  if (std::isnan(fw)) fw = wf;
  out.featured_width = fw;
  out.featured_height = fw * a;
  if (!out.side_by_side) {
    out.lead_space = to_32nds(std::max((width - fw) / 2.0F, 0.0F));
    for (float ai : tile_aspects) out.tiles.emplace_back(kRowTileHeight / std::max(ai, 0.01F), kRowTileHeight);
    return out;
  }
  // The column takes what the featured tile leaves, up to 328: 1000 - 711 - 6 = 283 in the
  // example. The width held back above makes it at least 164.
  const float c = std::min(width - fw - kTileGap, 328.0F);
  out.column_width = c;
  // Starts one gap below zero because the loop adds a gap for every tile, while n tiles have n - 1
  // gaps between them: two of 150 give -6 + 156 + 156 = 306.
  float total = -kTileGap;
  for (float ai : tile_aspects) {
    total += ai * c + kTileGap;
    out.tiles.emplace_back(c, ai * c);
  }
  // A column taller than the featured tile gets no lead space and starts at the top.
  out.lead_space = to_32nds(std::max((out.featured_height - total) / 2.0F, 0.0F));
  return out;
}

std::string video_tile_caption(const ParticipantNames& names, const Uuid& user_id) {
  // The all-zero id stands for the user's own tile, which has no entry of its own among the
  // participants' names here.
  if (user_id == Uuid{}) return std::string(tr("gui-room-camera-you"));
  return participant_name(names, user_id);
}

// An avatar card is a plain label and cannot be clicked; a picture tile is a button that reports
// its key through `clicked` and leaves the choice of what to feature to the caller.
void render_video_tile(const VideoTileContext& context, const VideoKey& key, std::optional<VideoKey>& clicked,
                       float width, float height) {
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const std::string caption = video_tile_caption(*context.names, key.user_id);
  const bool own = key.user_id == Uuid{};
  if (key.kind == VideoKind::NoVideo) {
    ImGui::Dummy(ImVec2(width, height));
    describe_last_item(WidgetRole::Label, screen_text("gui-room-avatar-tile", {{"name", caption}}));
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    painter->AddRectFilled(min, max, im_colour(kAvatarCard), 6.0F);
    const ImVec2 centre((min.x + max.x) * 0.5F, (min.y + max.y) * 0.5F);
    // The avatar grows with the card within limits: 92 high gives a radius of about 26, and from
    // about 143 on it stays at 40.
    const float r = std::clamp(0.28F * (max.y - min.y), 14.0F, 40.0F);
    const AvatarColors colours = avatar_palette_entry(key.user_id);
    painter->AddCircleFilled(centre, r, im_colour(colours.fill), 48);
    // The own caption is a translated word for the user, so the initials are taken from the real
    // name instead.
    paint_text_centred(painter, centre, 0.8F * r, im_colour(colours.text), initials(own ? context.own_name : caption));
    caption_text(painter, min, max, caption);
    // The speaking list is filled from the participants, while the user's own voice level arrives
    // separately in own_speaking.
    if (is_speaking(context, key.user_id) || (own && context.own_speaking)) {
      // Drawn inside the edge, half the line width in, so the outline does not spill over the
      // card; the picture tile below has its outline around the outside.
      painter->AddRect(ImVec2(min.x + 1.5F, min.y + 1.5F), ImVec2(max.x - 1.5F, max.y - 1.5F),
                       im_colour(kSpeakingOutline), 6.0F, 0, 3.0F);
    }
    return;
  }
  if (context.textures == nullptr) return;
  auto it = context.textures->find(key);
  // Without a texture nothing is added to the layout, not even an empty space.
  if (it == context.textures->end()) return;
  const std::string id = fmt::format("##tile{}{}", key.user_id.to_string(), static_cast<int>(key.kind));
  const bool pressed = ImGui::InvisibleButton(id.c_str(), ImVec2(width, height));
  if (context.drawn != nullptr) {
    if (auto drawn = context.drawn->find(key); drawn != context.drawn->end()) {
      const ImVec2 scale = ImGui::GetIO().DisplayFramebufferScale;
      // Noted in framebuffer pixels, not points: a tile 160 wide at a scale of 2 is 320.
      // upload_size uses it on the next frame, and the minimum of 1 keeps 0 free to mean not yet
      // drawn.
      drawn->second.drawn_width = static_cast<std::uint32_t>(std::max(1.0F, std::round(width * scale.x)));
      drawn->second.drawn_height = static_cast<std::uint32_t>(std::max(1.0F, std::round(height * scale.y)));
    }
  }
  describe_last_item(WidgetRole::Button, caption);
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  painter->AddImageRounded(im_texture(it->second.texture), min, max, ImVec2(0, 0), ImVec2(1, 1),
                           IM_COL32(255, 255, 255, 255), 6.0F);
  caption_text(painter, min, max, key.kind == VideoKind::Camera ? caption : caption + " 🖥");
  if (is_speaking(context, key.user_id)) {
    painter->AddRect(ImVec2(min.x - 1.5F, min.y - 1.5F), ImVec2(max.x + 1.5F, max.y + 1.5F),
                     im_colour(kSpeakingOutline), 6.0F, 0, 3.0F);
  }
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  hover_text(tr("gui-video-tile-hint"));
  if (pressed) clicked = key;
}

// Draws the tiles in a child without scrolling of its own, then the full-screen button over the
// top right corner. Wide rows scroll inside tile_row.
void render_chat_video_strip(VideoStripInput& in, float width, float height) {
  ImGui::BeginChild("video_strip_area", ImVec2(width, height), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  const ImVec2 top_left = ImGui::GetWindowPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  place_tiles(in, arrangement_of(in, avail.x, avail.y, aspects_of(in)), avail.x);
  // A window of its own, made after the tiles, lies above them and the tile row: the pointer over
  // the button reaches the button, not the tile under it.
  const float right = top_left.x + width;
  // The button is 24 wide, so 28 from the right edge leaves a margin of 4, the same as at the top.
  ImGui::SetCursorScreenPos(ImVec2(right - 28.0F, top_left.y + 4.0F));
  ImGui::BeginChild("video_fullscreen_corner", ImVec2(24, 24), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoBackground);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
  const bool pressed = ImGui::Button("##video_fullscreen", ImVec2(24, 24));
  describe_last_item(WidgetRole::Button, tr("gui-video-fullscreen"));
  ImGui::PopStyleVar();
  paint_fullscreen_icon(ImGui::GetWindowDrawList(), ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  hover_text(tr("gui-video-fullscreen"));
  // Only a request; render_call_video_area switches the window after everything is drawn.
  if (pressed) in.toggle_fullscreen = true;
  ImGui::EndChild();
  ImGui::EndChild();
}

void video_fullscreen_view(ImVec2 window_min, ImVec2 window_size, VideoStripInput& in) {
  ImGui::SetNextWindowPos(window_min);
  ImGui::SetNextWindowSize(window_size);
  // Kept in front, except over a dialog opened meanwhile (a paste confirmation): that one stays
  // above it, or it would hold the input unseen, the exit button included.
  if (ImGui::GetTopMostPopupModal() == nullptr) ImGui::SetNextWindowFocus();
  // Begin takes the background colour when it is called, so the colour is pushed before it and can
  // be popped right after.
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 1));
  const std::string id = fmt::format("##video-fullscreen{}", in.conversation_id.to_string());
  ImGui::Begin(to_toolkit(id).c_str(), nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleColor();
  ImGui::GetWindowDrawList()->AddRectFilled(window_min, ImVec2(window_min.x + window_size.x, window_min.y + window_size.y),
                                            IM_COL32(0, 0, 0, 255));
  std::string_view exit = tr("gui-video-exit-fullscreen");
  const float w = label_width(exit) + ImGui::GetStyle().FramePadding.x * 2;
  // Places the exit button against the right edge; the max keeps it in view when the label is
  // wider than the window.
  ImGui::SetCursorPosX(std::max(0.0F, ImGui::GetContentRegionMax().x - w));
  if (button(std::string(exit) + "##video_exit")) in.toggle_fullscreen = true;
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  place_tiles(in, arrangement_of(in, avail.x, avail.y - 32.0F, aspects_of(in)), avail.x);
  ImGui::End();
}

float video_strip_height(std::optional<float> custom, std::optional<float> featured_aspect, bool has_tiles,
                         float available_width, float available_height) {
  // A height chosen by the user comes first, then one that fits the featured tile at full width,
  // and the minimum when there is neither. The 98 is the tile row and its gap, 92 + 6.
  float h = kMinStrip;
  if (custom) {
    h = *custom;
  } else if (featured_aspect) {
    h = *featured_aspect * available_width + (has_tiles ? 98.0F : 0.0F);
  }
  // Leaves at least 220 points, and 38 % of the height, to the rest of the chat where the minimum
  // allows. With 600 available the limit is min(380, 372) = 372. It never falls below kMinStrip,
  // because std::clamp needs its lower bound not to exceed the upper.
  const float upper = std::max(kMinStrip, std::min(available_height - 220.0F, available_height * 0.62F));
  return std::clamp(h, kMinStrip, upper);
}

void render_call_video_area(ChatState& state, WindowShell& window, const Uuid& conversation) {
  const bool ours = state.room && state.room->conversation_id == conversation;
  // Once the video is gone the wish for full screen is dropped too, so a later video in this room
  // starts in the strip.
  if (ours && !state.room->video) state.room->fullscreen = false;
  if (!ours || !state.room->connected || !state.room->video) {
    leave_fullscreen(window);
    return;
  }
  RoomUiState& room = *state.room;
  auto frames = voice::room_video_frames(*room.video);
  // A participant who left takes their last picture along at once; a picture that arrives after
  // the departure (a return) shows again.
  std::erase_if(frames, [&](const voice::VideoSnapshotEntry& f) {
    auto gone = room.departed.find(f.user);
    return gone != room.departed.end() && f.arrival <= gone->second;
  });
  // The own camera's latest picture comes first, as the user's own tile.
  if (room.camera) {
    // The camera may be on without having delivered a picture yet; the user then has an avatar
    // card until one comes.
    if (auto own = voice::local_camera_frame(room.camera)) {
      frames.insert(frames.begin(), voice::VideoSnapshotEntry{Uuid{}, static_cast<std::uint8_t>(VideoKind::Camera),
                                                              std::chrono::steady_clock::now(), own->pixels,
                                                              own->sequence, own->width, own->height});
    }
  }
  // Has to follow the removals and the insertion above, because a texture whose picture is not in
  // the list is released, and to precede the layout, which reads the aspects from the textures.
  update_textures(room.video_textures, window, frames);
  // New pictures arrive without any input from the user, so a further frame is asked for while
  // video is shown.
  window.request_repaint_after(std::chrono::milliseconds(50));
  std::vector<VideoKey> keys;
  for (const auto& f : frames) {
    if (f.pixels) keys.push_back({f.user, static_cast<VideoKind>(f.tag)});
  }
  // A selected tile whose picture has ended is forgotten, and the automatic choice below takes
  // over.
  if (room.selected_tile && std::find(keys.begin(), keys.end(), *room.selected_tile) == keys.end()) {
    room.selected_tile.reset();
  }
  // The order of choice is the user's selection, then the first picture that is not a camera, then
  // the first camera, which is the user's own when it is on.
  std::optional<VideoKey> featured;
  if (room.selected_tile) {
    featured = *room.selected_tile;
  } else if (auto it = std::find_if(keys.begin(), keys.end(), [](const VideoKey& k) { return k.kind != VideoKind::Camera; });
             it != keys.end()) {
    featured = *it;
  } else if (!keys.empty()) {
    featured = keys.front();
  }
  // The tile context keeps a pointer to this local, so it must live until the tiles are drawn.
  ParticipantNames names = participant_names(state, conversation);
  VideoStripInput in;
  in.featured = featured;
  in.textures = &room.video_textures;
  in.conversation_id = conversation;
  for (const auto& k : keys) {
    if (!(k == featured)) in.tiles.push_back(k);
  }
  const VideoKey own_camera{Uuid{}, VideoKind::Camera};
  // Checked against all keys and not just in.tiles, so an own camera that is featured does not
  // also get a card.
  if (std::find(keys.begin(), keys.end(), own_camera) == keys.end()) in.tiles.push_back({Uuid{}, VideoKind::NoVideo});
  for (const auto& p : room.participants) {
    if (!p.connected) continue;
    // Only a camera picture replaces the card: someone who shares just a screen has both the
    // screen tile and an avatar card.
    const bool has_camera = std::find(keys.begin(), keys.end(), VideoKey{p.user_id, VideoKind::Camera}) != keys.end();
    if (!has_camera) in.tiles.push_back({p.user_id, VideoKind::NoVideo});
    if (p.level > kSpeakingLevel) in.tile_context.speaking.push_back(p.user_id);
  }
  in.tile_context.names = &names;
  in.tile_context.own_name = state.username;
  in.tile_context.own_speaking = room.own_level > kSpeakingLevel;
  in.tile_context.textures = &room.video_textures;
  // The same map as `textures`, passed a second time so that the tiles can write their drawn size
  // into it.
  in.tile_context.drawn = &room.video_textures;

  if (room.fullscreen) {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    video_fullscreen_view(vp->Pos, vp->Size, in);
    // Escape and the exit button set the same flag, so using both in one frame still toggles once.
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) in.toggle_fullscreen = true;
  } else {
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    // The same limit as in video_strip_height, needed again for the drag below.
    const float upper = std::max(kMinStrip, std::min(avail.y - 220.0F, avail.y * 0.62F));
    std::optional<float> aspect;
    if (featured) aspect = video_aspect(room.video_textures, *featured);
    const float height = video_strip_height(room.strip_height, aspect, !in.tiles.empty(), avail.x, avail.y);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, im_vec4(kStripFill));
    // No margin: a padded frame narrows the row until the tiles wrap beside the featured one.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 0.0F);
    ImGui::BeginChild("call_video", ImVec2(avail.x, height), false,
                      ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar);
    const ImVec2 inner = ImGui::GetContentRegionAvail();
    render_chat_video_strip(in, inner.x, inner.y);
    ImGui::EndChild();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
    // The resize handle under the strip.
    ImGui::InvisibleButton("##video_resize", ImVec2(std::max(1.0F, avail.x), 8.0F));
    const ImVec2 hmin = ImGui::GetItemRectMin(), hmax = ImGui::GetItemRectMax();
    // The active test keeps the handle lit while a drag carries the pointer off the 8-point bar.
    const bool hovered = ImGui::IsItemHovered() || ImGui::IsItemActive();
    const ImVec2 c((hmin.x + hmax.x) * 0.5F, (hmin.y + hmax.y) * 0.5F);
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(c.x - 22, c.y - 1.5F), ImVec2(c.x + 22, c.y + 1.5F),
                                              im_colour(hovered ? state.palette.color(12) : Rgba{40, 40, 40, 40}),
                                              2.0F);
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
    // A double click returns to the automatic height. It is tested before the drag, so a small
    // movement during the click does not set a height again.
    if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
      room.strip_height.reset();
    } else if (ImGui::IsItemActive() && ImGui::GetIO().MouseDelta.y != 0.0F) {
      // The drag starts from the height drawn now, automatic or not: 300 with the pointer 12 lower
      // becomes 312, shown from the next frame and held between the two limits.
      room.strip_height = std::min(upper, std::max(kMinStrip, height + ImGui::GetIO().MouseDelta.y));
    }
  }
  // Applied after drawing, so the layout changes on the next frame. Clicking the selected tile
  // goes back to the automatic choice; clicking one featured automatically pins it.
  if (in.clicked) {
    if (room.selected_tile && *room.selected_tile == *in.clicked) {
      room.selected_tile.reset();
    } else {
      room.selected_tile = in.clicked;
    }
  }
  if (in.toggle_fullscreen) {
    room.fullscreen = !room.fullscreen;
    // Set together with the room's own flag, so that leave_fullscreen knows there is something to
    // undo when the call or its video ends.
    g_video_fullscreen = room.fullscreen;
    window.set_fullscreen(room.fullscreen);
  }
}

}  // namespace ravik::gui
