// The call video area on the logic tier: the arrangement's sizes, the strip's height, textures
// that follow the pictures, the featured tile and its pin, avatar cards and full screen.
#include "gui/screens/call_video.h"

#include <algorithm>

#include <imgui.h>

#include <gtest/gtest.h>

#include "core/voice/video_quality.h"
#include "core/voice/video_receive.h"
#include "core/voice/video_source.h"
#include "i18n/i18n.h"
#include "support/app_fixture.h"
#include "support/fake_window.h"
#include "support/ui_driver.h"

namespace ravik::gui {
namespace call_video_test {

using testing::FakeWindow;
using testing::LogicDriver;

common::Uuid id(std::uint8_t n) { return testing::test_uuid(n); }

TEST(VideoArrangement, SizesFollowTheAreaAndTheAspects) {
  constexpr float k169 = 0.5625F;
  // 800 x 372, one other tile: side by side.
  auto a = arrange_video(800, 372, k169, {k169});
  EXPECT_TRUE(a.side_by_side);
  EXPECT_FLOAT_EQ(a.featured_width, 630);
  EXPECT_FLOAT_EQ(a.featured_height, 354.375F);
  EXPECT_FLOAT_EQ(a.column_width, 164);
  ASSERT_EQ(a.tiles.size(), 1U);
  EXPECT_FLOAT_EQ(a.tiles[0].y, 92.25F);
  EXPECT_FLOAT_EQ(a.lead_space, 131.0625F);
  // 800 x 600: stacked, the row of 92-high tiles under a full-width featured tile.
  a = arrange_video(800, 600, k169, {k169, k169});
  EXPECT_FALSE(a.side_by_side);
  EXPECT_FLOAT_EQ(a.featured_width, 800);
  EXPECT_FLOAT_EQ(a.featured_height, 450);
  ASSERT_EQ(a.tiles.size(), 2U);
  EXPECT_NEAR(a.tiles[0].x, 163.56F, 0.01F);
  EXPECT_FLOAT_EQ(a.tiles[0].y, 92);
  // Alone: the full height, centred.
  a = arrange_video(1000, 300, k169, {});
  EXPECT_FALSE(a.side_by_side);
  EXPECT_NEAR(a.featured_width, 533.33F, 0.01F);
  EXPECT_NEAR(a.lead_space, std::round((1000 - 533.333F) / 2 * 32) / 32, 0.001F);
  // A tiny aspect is held at 0.01 for widths, not for column heights.
  a = arrange_video(800, 200, 0.5625F, {0.001F});
  EXPECT_TRUE(a.side_by_side);
  EXPECT_FLOAT_EQ(a.tiles[0].y, 0.001F * a.column_width);
  a = arrange_video(800, 600, 0.0F, {0.001F});
  EXPECT_FLOAT_EQ(a.tiles[0].x, 9200);
  // The column is never wider than 328.
  a = arrange_video(3000, 300, k169, {k169});
  EXPECT_FLOAT_EQ(a.column_width, 328);
}

TEST(VideoStripHeight, AutomaticCustomAndAlwaysAtLeastTheMinimum) {
  EXPECT_FLOAT_EQ(video_strip_height(std::nullopt, 0.5625F, true, 800, 1000), 0.5625F * 800 + 98);
  EXPECT_FLOAT_EQ(video_strip_height(std::nullopt, 0.5625F, false, 800, 1000), 450);
  EXPECT_FLOAT_EQ(video_strip_height(std::nullopt, 0.5625F, true, 2000, 1000), 620);
  EXPECT_FLOAT_EQ(video_strip_height(300.0F, 0.5625F, true, 800, 1000), 300);
  EXPECT_FLOAT_EQ(video_strip_height(50.0F, 0.5625F, true, 800, 1000), 110);
  EXPECT_FLOAT_EQ(video_strip_height(std::nullopt, 0.5625F, true, 800, 300), 110);
  EXPECT_FLOAT_EQ(video_strip_height(std::nullopt, std::nullopt, false, 800, 1000), 110);
}

// A signed-in state in a room whose store the test fills.
struct Area {
  Area() {
    i18n::set_language("en");
    state.username = "anna";
    state.display_names[id(2)] = "bob";
    state.display_names[id(3)] = "carol";
    state.room.emplace();
    state.room->conversation_id = conversation;
    state.room->connected = true;
    state.room->video = std::make_shared<voice::RoomVideoSlot>();
    state.room->video->store = store;
  }
  ~Area() { g_video_fullscreen = false; }
  void put(std::uint8_t user, std::uint8_t tag, std::uint64_t sequence, std::uint32_t w = 64, std::uint32_t h = 36) {
    put_pixels(user, tag, sequence, w, h, Bytes(static_cast<std::size_t>(w) * h * 4, 0x80));
  }
  void put_pixels(std::uint8_t user, std::uint8_t tag, std::uint64_t sequence, std::uint32_t w, std::uint32_t h,
                  Bytes rgba) {
    auto guard = store->mutex.lock();
    store->frames[voice::VideoKey{id(user), tag}] = voice::RemoteVideoFrame{
        std::chrono::steady_clock::now(), std::make_shared<const Bytes>(std::move(rgba)), sequence, w, h};
  }
  void drop(std::uint8_t user, std::uint8_t tag) {
    auto guard = store->mutex.lock();
    store->frames.erase(voice::VideoKey{id(user), tag});
  }
  void frames(int n = 4) {
    driver.run_frames(n, [&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(1000, 780));
      ImGui::Begin("chat");
      const float top = ImGui::GetCursorScreenPos().y;
      render_call_video_area(state, window, conversation);
      // The strip, the handle and the spacing after each.
      area_height = ImGui::GetCursorScreenPos().y - top - 8.0F - 2 * ImGui::GetStyle().ItemSpacing.y;
      ImGui::End();
    });
  }
  const RecordedItem* find(std::string_view label) const { return driver.recorder().find(label); }
  LogicDriver driver{1000, 780};
  float area_height = 0;  // the strip's, as laid out in the last frame
  FakeWindow window;
  ChatState state;
  Uuid conversation = id(1);
  std::shared_ptr<voice::VideoFrames> store = std::make_shared<voice::VideoFrames>();
};

TEST(CallVideoArea, ScreenShareIsFeaturedTexturesFollowFramesAndAClickPins) {
  Area a;
  a.frames();
  EXPECT_TRUE(a.window.textures.empty());

  a.put(2, 2, 1);
  a.put(3, 1, 1);
  a.frames();
  ASSERT_EQ(a.window.textures.size(), 2U);
  EXPECT_EQ(a.window.textures[0], "video-" + id(3).to_string() + "-1");  // screens first
  auto& textures = a.state.room->video_textures;
  ASSERT_EQ(textures.size(), 2U);
  const RecordedItem* screen = a.find("carol");
  const RecordedItem* camera = a.find("bob");
  ASSERT_NE(screen, nullptr);
  ASSERT_NE(camera, nullptr);
  EXPECT_GT(screen->max_x - screen->min_x, camera->max_x - camera->min_x);  // featured is large
  EXPECT_NE(a.find("Camera off: You"), nullptr);
  EXPECT_FALSE(a.window.delayed_repaints.empty());
  EXPECT_LE(a.window.delayed_repaints.back(), std::chrono::milliseconds(50));

  // The same picture number keeps its texture; a new one replaces it.
  a.frames();
  EXPECT_EQ(a.window.textures.size(), 2U);
  a.put(2, 2, 2);
  a.frames();
  EXPECT_EQ(a.window.textures.size(), 3U);

  ASSERT_TRUE(a.driver.click("bob"));
  a.frames();
  ASSERT_TRUE(a.state.room->selected_tile);
  EXPECT_EQ(a.state.room->selected_tile->user_id, id(2));
  camera = a.find("bob");
  screen = a.find("carol");
  EXPECT_GT(camera->max_x - camera->min_x, screen->max_x - screen->min_x);
  ASSERT_TRUE(a.driver.click("bob"));
  a.frames();
  EXPECT_FALSE(a.state.room->selected_tile);

  // A pinned tile that stops arriving loses its pin and its texture.
  ASSERT_TRUE(a.driver.click("bob"));
  a.frames();
  const TextureId bob_texture = textures.at(VideoKey{id(2), VideoKind::Camera}).texture;
  a.drop(2, 2);
  a.frames();
  EXPECT_FALSE(a.state.room->selected_tile);
  EXPECT_FALSE(textures.contains(VideoKey{id(2), VideoKind::Camera}));
  EXPECT_NE(std::find(a.window.released.begin(), a.window.released.end(), bob_texture), a.window.released.end());
}

TEST(CallVideoArea, WhileNobodySendsVideoTheStripStaysWithTheCardsOfWhoIsThere) {
  Area a;
  a.state.room->participants = {{id(2), 0.0F, 1.0F, true}};
  a.frames();
  EXPECT_TRUE(a.window.textures.empty());
  const RecordedItem* own = a.find("Camera off: You");
  const RecordedItem* bob = a.find("Camera off: bob");
  ASSERT_NE(own, nullptr);
  ASSERT_NE(bob, nullptr);
  EXPECT_FLOAT_EQ(own->max_y - own->min_y, 92);
  EXPECT_FLOAT_EQ(bob->min_y, own->min_y);  // one row
  ASSERT_NE(a.find("Full screen"), nullptr);
  EXPECT_NEAR(a.area_height, 110, 1);
}

TEST(CallVideoArea, TheOwnTileShowsTheCameraPictureAndTheFullScreenButtonWorksOverIt) {
  Area a;
  voice::set_video_quality(1);
  a.state.room->camera = voice::CameraShared::camera();
  auto [sink, encoder] = voice::make_bounded_queue<voice::I420Frame>(1);
  voice::connect_video_sink(a.state.room->camera, std::move(sink));
  voice::set_video_enabled(a.state.room->camera, true);
  // A wide picture: alone it spans the strip's whole width, under the full-screen button.
  voice::push_video_frame(a.state.room->camera, 64, 16, Bytes(64 * 16 * 4, 0x40));
  a.frames();
  const std::string own_texture = "video-" + Uuid{}.to_string() + "-2";
  ASSERT_EQ(a.window.textures.size(), 1U);
  EXPECT_EQ(a.window.textures[0], own_texture);
  EXPECT_EQ(a.find("Camera off: You"), nullptr);
  const RecordedItem* own = a.find("You");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->role, WidgetRole::Button);

  // Alone, the own picture is the featured tile and the button lies over it.
  const RecordedItem* button = a.find("Full screen");
  ASSERT_NE(button, nullptr);
  EXPECT_GE(button->min_x, own->min_x);
  EXPECT_LE(button->max_x, own->max_x);
  EXPECT_GE(button->min_y, own->min_y);
  ASSERT_TRUE(a.driver.click("Full screen"));
  a.frames();
  EXPECT_TRUE(a.window.fullscreen);
  EXPECT_FALSE(a.state.room->selected_tile) << "the click reached the tile under the button";
  ASSERT_TRUE(a.driver.click("Exit full screen (Esc)"));
  a.frames();
  EXPECT_FALSE(a.window.fullscreen);

  // A remote screen share is featured; the own picture moves into the row, which is as wide as
  // its tiles, not the whole strip.
  a.put(3, 1, 1);
  a.frames();
  own = a.find("You");
  const RecordedItem* share = a.find("carol");
  ASSERT_NE(own, nullptr);
  ASSERT_NE(share, nullptr);
  EXPECT_GT(share->max_x - share->min_x, own->max_x - own->min_x);

  // Switched off, the own tile is a card again and its texture goes.
  voice::set_video_enabled(a.state.room->camera, false);
  a.frames();
  EXPECT_NE(a.find("Camera off: You"), nullptr);
  EXPECT_EQ(std::count(a.window.textures.begin(), a.window.textures.end(), own_texture), 1);
  EXPECT_FALSE(a.state.room->video_textures.contains(VideoKey{Uuid{}, VideoKind::Camera}));
}

TEST(CallVideoArea, APictureIsUploadedOnlyWhenItChangesAndAtTheSizeItIsDrawn) {
  Area a;
  a.window.keep_pixels = true;
  a.put(3, 1, 1, 640, 360);  // featured, drawn larger than three quarters of the picture
  a.put(2, 2, 1, 640, 360);  // a small tile beside or under it
  a.frames();
  const std::string row_name = "video-" + id(2).to_string() + "-2";
  const std::string featured_name = "video-" + id(3).to_string() + "-1";
  const RecordedItem* tile = a.find("bob");
  ASSERT_NE(tile, nullptr);
  const auto drawn_width = static_cast<std::uint32_t>(std::lround(tile->max_x - tile->min_x));
  const auto drawn_height = static_cast<std::uint32_t>(std::lround(tile->max_y - tile->min_y));
  ASSERT_LT(drawn_width, 320U);
  const backend::RgbaImage& row = a.window.last_images.at(row_name);
  EXPECT_EQ(row.width, drawn_width);
  EXPECT_EQ(row.height, drawn_height);
  // The mean of each block: an even grey stays the same grey.
  EXPECT_TRUE(std::all_of(row.pixels.begin(), row.pixels.end(), [](std::uint8_t v) { return v == 0x80; }));
  EXPECT_EQ(a.window.last_images.at(featured_name).width, 640U);
  const auto& textures = a.state.room->video_textures;
  EXPECT_EQ(textures.at(VideoKey{id(2), VideoKind::Camera}).width, 640U);  // the aspect is the picture's

  // Unchanged pictures: frames without a single upload.
  const std::size_t uploads = a.window.textures.size();
  a.frames(6);
  EXPECT_EQ(a.window.textures.size(), uploads);
  // A new picture in one tile: that one alone, at its tile's size.
  a.put(2, 2, 2, 640, 360);
  a.frames();
  ASSERT_EQ(a.window.textures.size(), uploads + 1);
  EXPECT_EQ(a.window.textures.back(), row_name);
  EXPECT_EQ(a.window.last_images.at(row_name).height, drawn_height);
}

TEST(CallVideoArea, ATileDrawnSmallerShowsTheMeanOfEachPartOfThePicture) {
  Area a;
  a.window.keep_pixels = true;
  a.put(3, 1, 1, 640, 360);
  // Red tells the left half from the right, green the top from the bottom, and blue is a
  // checkerboard of single pixels, whose every block averages to a middle grey.
  Bytes rgba(std::size_t{640} * 360 * 4);
  for (std::uint32_t y = 0; y < 360; ++y) {
    for (std::uint32_t x = 0; x < 640; ++x) {
      std::uint8_t* p = rgba.data() + (std::size_t{y} * 640 + x) * 4;
      p[0] = x < 320 ? 0 : 200;
      p[1] = y < 180 ? 40 : 120;
      p[2] = (x + y) % 2 == 0 ? 0 : 255;
      p[3] = 255;
    }
  }
  a.put_pixels(2, 2, 1, 640, 360, std::move(rgba));
  a.frames();
  const backend::RgbaImage& tile = a.window.last_images.at("video-" + id(2).to_string() + "-2");
  ASSERT_LT(tile.width, 320U);
  auto at = [&](std::uint32_t x, std::uint32_t y, int c) {
    return tile.pixels[(std::size_t{y} * tile.width + x) * 4 + static_cast<std::size_t>(c)];
  };
  const std::uint32_t w = tile.width, h = tile.height;
  EXPECT_EQ(at(0, 0, 0), 0);
  EXPECT_EQ(at(w - 1, 0, 0), 200);
  EXPECT_EQ(at(0, 0, 1), 40);
  EXPECT_EQ(at(0, h - 1, 1), 120);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      if (x > 0) EXPECT_GE(at(x, y, 0), at(x - 1, y, 0)) << x << "," << y;
      EXPECT_EQ(at(x, y, 0), at(x, 0, 0)) << x << "," << y;
      EXPECT_EQ(at(x, y, 1), at(0, y, 1)) << x << "," << y;
      EXPECT_NEAR(at(x, y, 2), 128, 16) << x << "," << y;
      EXPECT_EQ(at(x, y, 3), 255);
    }
  }
}

TEST(CallVideoArea, ConnectedParticipantsWithoutCameraGetAvatarCards) {
  Area a;
  a.put(3, 1, 1);
  a.state.room->participants = {{id(2), 0.0F, 1.0F, true}, {id(4), 0.0F, 1.0F, false}};
  a.frames();
  EXPECT_NE(a.find("Camera off: bob"), nullptr);
  EXPECT_EQ(a.find("Camera off: member"), nullptr);  // not connected yet
  a.put(2, 2, 1);
  a.frames();
  EXPECT_EQ(a.find("Camera off: bob"), nullptr);
}

TEST(CallVideoArea, AParticipantWhoLeftTakesTheLastPictureAlongAndAReturnShowsAgain) {
  Area a;
  a.put(2, 2, 1);
  a.put(3, 2, 1);
  a.frames();
  ASSERT_EQ(a.state.room->video_textures.size(), 2U);
  // The track of the one who left has not ended yet: its last picture is still in the store.
  a.state.room->departed[id(2)] = std::chrono::steady_clock::now();
  a.frames();
  EXPECT_FALSE(a.state.room->video_textures.contains(VideoKey{id(2), VideoKind::Camera}));
  EXPECT_TRUE(a.state.room->video_textures.contains(VideoKey{id(3), VideoKind::Camera}));
  EXPECT_EQ(a.find("bob"), nullptr);
  a.put(2, 2, 2);  // back in the call
  a.frames();
  EXPECT_TRUE(a.state.room->video_textures.contains(VideoKey{id(2), VideoKind::Camera}));
}

TEST(CallVideoArea, FullScreenAndBackAndLeavingTheRoomEndsIt) {
  Area a;
  a.put(2, 2, 1);
  a.frames();
  ASSERT_TRUE(a.driver.click("Full screen"));
  a.frames();
  EXPECT_TRUE(a.window.fullscreen);
  EXPECT_TRUE(a.state.room->fullscreen);
  EXPECT_TRUE(g_video_fullscreen);
  ASSERT_TRUE(a.driver.click("Exit full screen (Esc)"));
  a.frames();
  EXPECT_FALSE(a.window.fullscreen);
  EXPECT_FALSE(g_video_fullscreen);

  // Esc leaves as the exit button does.
  ASSERT_TRUE(a.driver.click("Full screen"));
  a.frames();
  ASSERT_TRUE(a.window.fullscreen);
  a.driver.press_key(ImGui::GetKeyIndex(ImGuiKey_Escape));
  a.frames(5);
  EXPECT_FALSE(a.window.fullscreen);

  ASSERT_TRUE(a.driver.click("Full screen"));
  a.frames();
  ASSERT_TRUE(a.window.fullscreen);
  a.state.room.reset();
  a.frames();
  EXPECT_FALSE(a.window.fullscreen);
  EXPECT_FALSE(g_video_fullscreen);
}

}  // namespace call_video_test
}  // namespace ravik::gui
