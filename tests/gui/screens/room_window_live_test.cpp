// Calls driven from the window's controls: two clients of the loopback node join the room of their
// conversation by clicks and go through its media server. The test tone stands in for both
// microphones and a tap for each speaker; the video tiles are checked on the pixels the window was
// given to draw.
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/voice/room_support.h"
#include "core/voice/test_pattern.h"
#include "core/voice/video_source.h"
#include "core/voice/video_support.h"
#include "i18n/i18n.h"
#include "support/live_app.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/x11_session.h"
#include "testnode/test_node.h"

namespace ravik::gui {
namespace room_window_live_test {

using namespace std::chrono_literals;
using testing::LiveApp;
using voice::testing::PlaybackTap;
namespace cmd = backend::command;
namespace fs = std::filesystem;

constexpr double kToneRms = 6000.0 / 1.41421356;

// The backend of a caller: rooms over the loopback media server, its speaker the tap.
backend::BackendOptions call_backend(const std::shared_ptr<PlaybackTap>& tap) {
  backend::BackendOptions o;
  o.room = std::make_shared<voice::RoomOptions>(voice::testing::loopback_room(tap));
  return o;
}

struct Caller {
  explicit Caller(const fs::path& root) : app(root, call_backend(tap)) {}
  std::shared_ptr<PlaybackTap> tap = std::make_shared<PlaybackTap>();
  LiveApp app;
  Uuid id;
  Uuid conversation;
};

bool has_button(LiveApp& app, std::string_view label) {
  return app.driver().recorder().find(label, WidgetRole::Button) != nullptr;
}

std::size_t buttons_named(LiveApp& app, std::string_view label) {
  const auto& items = app.driver().recorder().items();
  return static_cast<std::size_t>(std::count_if(items.begin(), items.end(), [&](const RecordedItem& i) {
    return i.role == WidgetRole::Button && i.label == label;
  }));
}

std::string text(const char* id) { return std::string(tr(id)); }

// Clicks the button once its place held over a frame: the header lays the controls out by the
// width they took in the frame before, so a control that changed moves the others a frame later.
bool press(LiveApp& app, std::string_view label) {
  std::optional<RecordedItem> last;
  for (int i = 0; i < 50; ++i) {
    app.frames(1);
    const RecordedItem* item = app.driver().recorder().find(label, WidgetRole::Button);
    if (item != nullptr && last && item->min_x == last->min_x && item->max_x == last->max_x &&
        item->min_y == last->min_y) {
      break;
    }
    last = item != nullptr ? std::optional(*item) : std::nullopt;
  }
  return app.click(label, WidgetRole::Button);
}

// The root window of the test's display filled with one colour; the connection stays open so
// the server keeps it (a server without clients starts afresh).
class PaintedRoot {
 public:
  PaintedRoot(const std::string& display, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection_) != 0) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    const std::uint32_t pixel = (std::uint32_t{r} << 16) | (std::uint32_t{g} << 8) | b;
    xcb_change_window_attributes(connection_, screen->root, XCB_CW_BACK_PIXEL, &pixel);
    xcb_clear_area(connection_, 0, screen->root, 0, 0, 0, 0);
    sync();
  }
  ~PaintedRoot() { xcb_disconnect(connection_); }
  PaintedRoot(const PaintedRoot&) = delete;
  PaintedRoot& operator=(const PaintedRoot&) = delete;
  bool ok() const { return xcb_connection_has_error(connection_) == 0; }

 private:
  // Waits until the server has done the requests above.
  void sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }
  xcb_connection_t* connection_ = nullptr;
};

// Mean absolute difference of the RGB channels from one colour, on every 4th pixel of every 4th row.
double error_from_colour(const backend::RgbaImage& image, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  if (image.width == 0 || image.pixels.size() != std::size_t{image.width} * image.height * 4) return 1e9;
  const std::uint8_t want[3] = {r, g, b};
  double sum = 0;
  std::size_t n = 0;
  for (std::uint32_t y = 0; y < image.height; y += 4) {
    for (std::uint32_t x = 0; x < image.width; x += 4) {
      for (std::size_t c = 0; c < 3; ++c) {
        sum += std::abs(int{image.pixels[(std::size_t{y} * image.width + x) * 4 + c]} - int{want[c]});
        ++n;
      }
    }
  }
  return sum / static_cast<double>(n);
}

// Nothing for a picture of the right size within codec tolerance of what was sent, else its size
// and error.
std::optional<std::string> picture_fault(const backend::RgbaImage& p, bool size_right, double error) {
  if (size_right && error < 12.0) return std::nullopt;
  return std::to_string(p.width) + "x" + std::to_string(p.height) + " error " + std::to_string(error);
}

class RoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::set_language("en");
    ASSERT_TRUE(anna_.app.sign_in(node_.address(), "anna", "anna-password-1"));
    ASSERT_TRUE(bob_.app.sign_in(node_.address(), "bob", "bob-password-1"));
    anna_.id = anna_.app.chat().own_user_id;
    bob_.id = bob_.app.chat().own_user_id;
    ASSERT_TRUE(anna_.app.start_conversation("bob")) << anna_.app.chat().status_text;
    ASSERT_TRUE(bob_.app.frames_until([&] { return bob_.app.conversation_with("anna").has_value(); }));
    anna_.conversation = *anna_.app.conversation_with("bob");
    bob_.conversation = *bob_.app.conversation_with("anna");
    ASSERT_EQ(anna_.conversation, bob_.conversation);
    ASSERT_TRUE(anna_.app.click("bob", WidgetRole::Selectable));
    ASSERT_TRUE(bob_.app.click("anna", WidgetRole::Selectable));
  }

  // Draws both windows in turn until `done` holds.
  bool until(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (anna_.app.frames_until(done, 1s) || bob_.app.frames_until(done, 1s)) return true;
    }
    return false;
  }

  // Both click the join button and see each other speak in the strip, themselves too.
  void both_join() {
    ASSERT_TRUE(press(anna_.app, text("gui-app-render-room-controls-9")));
    ASSERT_TRUE(press(bob_.app, text("gui-app-render-room-controls-9")));
    ASSERT_TRUE(until([&] {
      return has_button(bob_.app, "anna 🔊") && has_button(anna_.app, "bob 🔊") && anna_.app.shows("you 🎤") &&
             bob_.app.shows("you 🎤");
    })) << "anna sees bob speaking: " << has_button(anna_.app, "bob 🔊")
        << ", bob sees anna: " << has_button(bob_.app, "anna 🔊");
  }

  // The level of what `c` hears over the next 0.6 s after 0.2 s, once it is the 440 Hz tone; none when
  // nothing or something else is played.
  std::optional<double> heard_tone(Caller& c) {
    const std::size_t mark = c.tap->count();
    if (!until([&] { return c.tap->count() >= mark + 40; }, 60s)) return std::nullopt;
    const auto samples = c.tap->samples_from(mark + 10);
    const double hz = voice::testing::peak_frequency(samples, 200.0, 1000.0, 5.0);
    if (hz < 430.0 || hz > 450.0) return std::nullopt;
    return voice::rms_level(samples);
  }

  // Set first, ended last: the backends' threads read them while they run.
  ravik::testing::ScopedEnv tone_{"RAVIK_VOICE_TEST_TONE", "1"};
  ravik::testing::ScopedEnv pattern_{"RAVIK_VIDEO_TEST_PATTERN", "1"};
  testnode::TestNode node_;
  ravik::testing::TempDir root_;
  Caller anna_{root_.path()}, bob_{root_.path()};
};

TEST_F(RoomTest, JoinedFromTheControlsTheyHearEachOtherAndMuteDeafenAndVolumeShowOnTheOtherSide) {
  ASSERT_NO_FATAL_FAILURE(both_join());
  const auto full = heard_tone(bob_);
  ASSERT_TRUE(full.has_value());
  EXPECT_GT(*full, 0.5 * kToneRms);
  EXPECT_TRUE(heard_tone(anna_).has_value());

  // Anna's microphone off: her mark goes on Bob's side; on again: it is back.
  ASSERT_TRUE(press(anna_.app, text("gui-app-render-room-controls-4")));
  EXPECT_TRUE(anna_.app.shows(text("gui-app-render-room-controls-2")));
  EXPECT_TRUE(until([&] { return has_button(bob_.app, "anna") && anna_.app.shows("you"); }));
  ASSERT_TRUE(press(anna_.app, text("gui-app-render-room-controls-2")));
  EXPECT_TRUE(until([&] { return has_button(bob_.app, "anna 🔊"); }));

  // Her sound off mutes her microphone too; on again gives both back.
  ASSERT_TRUE(press(anna_.app, text("gui-room-hearing")));
  EXPECT_TRUE(anna_.app.shows(text("gui-room-deafened")));
  EXPECT_TRUE(anna_.app.shows(text("gui-app-render-room-controls-2")));
  EXPECT_TRUE(until([&] { return has_button(bob_.app, "anna"); }));
  ASSERT_TRUE(press(anna_.app, text("gui-room-deafened")));
  EXPECT_TRUE(anna_.app.shows(text("gui-app-render-room-controls-4")));
  EXPECT_TRUE(until([&] { return has_button(bob_.app, "anna 🔊"); }));
  EXPECT_TRUE(heard_tone(anna_).has_value());

  // Bob sets Anna to one half in her popup: the strip says so and he hears her at half the level.
  ASSERT_TRUE(bob_.app.click("anna 🔊", WidgetRole::Button));
  EXPECT_TRUE(bob_.app.shows("Volume: anna"));
  ASSERT_TRUE(bob_.app.click("100 %"));  // the middle of the slider
  EXPECT_TRUE(until([&] { return has_button(bob_.app, "anna 🔊 50%"); }));
  bob_.app.click("you 🎤");  // a click beside the popup closes it
  EXPECT_FALSE(bob_.app.shows("Volume: anna"));
  const auto half = heard_tone(bob_);
  ASSERT_TRUE(half.has_value());
  EXPECT_NEAR(*half / *full, 0.5, 0.15);

  // Bob leaves and joins again: the volume holds in the strip, the popup and what he hears.
  ASSERT_TRUE(press(bob_.app, text("gui-app-render-room-controls-6")));
  EXPECT_TRUE(until([&] { return has_button(bob_.app, text("gui-app-render-room-controls-9")); }));
  EXPECT_FALSE(bob_.app.chat().room.has_value());
  EXPECT_TRUE(until([&] { return anna_.app.shows(text("gui-app-render-room-strip-3")); }));
  ASSERT_TRUE(press(bob_.app, text("gui-app-render-room-controls-9")));
  EXPECT_TRUE(until([&] { return has_button(bob_.app, "anna 🔊 50%"); }));
  ASSERT_TRUE(bob_.app.click("anna 🔊 50%", WidgetRole::Button));
  EXPECT_TRUE(bob_.app.shows("50 %"));
  const auto again = heard_tone(bob_);
  ASSERT_TRUE(again.has_value());
  EXPECT_NEAR(*again / *full, 0.5, 0.15);

  ASSERT_TRUE(press(anna_.app, text("gui-app-render-room-controls-6")));
  EXPECT_TRUE(until([&] { return !anna_.app.chat().room.has_value(); }));
}

TEST_F(RoomTest, CameraPatternAndSharedScreenShowAsTilesOnTheOtherSideAndGoFullScreenAndBack) {
  testing::X11Session x11;
  if (!x11.missing().empty()) GTEST_SKIP() << x11.missing();
  ravik::testing::ScopedEnv display("DISPLAY", x11.display().c_str());
  constexpr std::uint8_t kR = 40, kG = 120, kB = 200;
  PaintedRoot painted(x11.display(), kR, kG, kB);
  ASSERT_TRUE(painted.ok());
  bob_.app.window().keep_pixels = true;
  ASSERT_NO_FATAL_FAILURE(both_join());

  // Anna's camera (the pattern): the pictures Bob's window is given for her tile, looked at as
  // they come, are all right.
  ASSERT_TRUE(press(anna_.app, text("gui-room-camera")));
  EXPECT_TRUE(until([&] { return voice::video_enabled(anna_.app.chat().room->camera); }));
  const std::string camera_name = "video-" + anna_.id.to_string() + "-2";
  const voice::testing::PatternPhases camera(voice::camera_test_pattern, 20);
  std::size_t shown = 0, seen = 0;
  std::vector<std::string> wrong;
  auto look = [&](const std::string& name, const std::function<std::optional<std::string>(const backend::RgbaImage&)>&
                                               fault) {
    auto& window = bob_.app.window();
    const std::size_t now = static_cast<std::size_t>(std::count(window.textures.begin(), window.textures.end(), name));
    if (now == shown) return;
    shown = now;
    ++seen;
    if (auto f = fault(window.last_images.at(name))) wrong.push_back(*f);
  };
  auto camera_fault = [&](const backend::RgbaImage& p) {
    return picture_fault(p, p.width == 320 && p.height == 240, camera.best_error(p.pixels));
  };
  EXPECT_TRUE(until([&] {
    look(camera_name, camera_fault);
    return seen >= 20;
  })) << seen << " pictures";
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong among " << seen << ", first: " << wrong.front();
  EXPECT_TRUE(has_button(bob_.app, "anna"));  // her tile

  // Her screen: the painted display as the second tile, featured before the camera.
  ASSERT_TRUE(press(anna_.app, text("gui-screen-start")));
  EXPECT_TRUE(until([&] { return anna_.app.shows(text("gui-screen-stop")); }));
  const std::string screen_name = "video-" + anna_.id.to_string() + "-1";
  shown = seen = 0;
  wrong.clear();
  auto screen_fault = [&](const backend::RgbaImage& p) {
    // 1280 x 800 keeps its shape.
    return picture_fault(p, p.width > 0 && p.width * 800 == p.height * 1280, error_from_colour(p, kR, kG, kB));
  };
  EXPECT_TRUE(until([&] {
    look(screen_name, screen_fault);
    return seen >= 10;
  })) << seen << " pictures";
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong among " << seen << ", first: " << wrong.front();
  EXPECT_TRUE(until([&] { return buttons_named(bob_.app, "anna") == 2; }));
  ASSERT_TRUE(bob_.app.chat().room.has_value());
  EXPECT_EQ(bob_.app.chat().room->video_textures.size(), 2U);

  // Full screen and back; both tiles stay.
  ASSERT_TRUE(press(bob_.app, text("gui-video-fullscreen")));
  EXPECT_TRUE(bob_.app.window().fullscreen);
  EXPECT_TRUE(until([&] { return has_button(bob_.app, text("gui-video-exit-fullscreen")); }));
  EXPECT_EQ(buttons_named(bob_.app, "anna"), 2U);
  ASSERT_TRUE(press(bob_.app, text("gui-video-exit-fullscreen")));
  EXPECT_FALSE(bob_.app.window().fullscreen);
  EXPECT_TRUE(until([&] { return has_button(bob_.app, text("gui-video-fullscreen")); }));
  EXPECT_EQ(buttons_named(bob_.app, "anna"), 2U);

  // Sharing and camera off from the controls, then out of the room.
  ASSERT_TRUE(press(anna_.app, text("gui-screen-stop")));
  EXPECT_TRUE(until([&] { return anna_.app.shows(text("gui-screen-start")); }));
  ASSERT_TRUE(press(anna_.app, text("gui-room-camera")));
  EXPECT_TRUE(until([&] { return !voice::video_enabled(anna_.app.chat().room->camera); }));
  ASSERT_TRUE(press(anna_.app, text("gui-app-render-room-controls-6")));
  ASSERT_TRUE(press(bob_.app, text("gui-app-render-room-controls-6")));
  EXPECT_TRUE(until([&] { return !anna_.app.chat().room.has_value() && !bob_.app.chat().room.has_value(); }));
  EXPECT_FALSE(bob_.app.window().fullscreen);
}

}  // namespace room_window_live_test
}  // namespace ravik::gui
