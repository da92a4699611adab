// A call with two video tiles (a camera and a shared screen) drawn by the real renderer, in
// English and in Russian; the pictures go to build/screenshots/.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "core/voice/test_pattern.h"
#include "core/voice/video_receive.h"
#include "core/voice/video_source.h"
#include "i18n/i18n.h"
#include "support/rendered_app.h"

namespace ravik::gui {
namespace call_render_test {

namespace ev = backend::event;

common::Uuid uid(std::uint8_t n) {
  common::Uuid u{};
  u.bytes[0] = static_cast<std::uint8_t>(n * 37);
  u.bytes[15] = n;
  return u;
}

voice::RemoteVideoFrame picture(const voice::I420Frame& f, std::uint64_t sequence) {
  const auto w = static_cast<std::uint32_t>(f.width), h = static_cast<std::uint32_t>(f.height);
  Bytes rgba = voice::i420_to_rgba(w, h, f.y.data(), f.y.size(), f.width, f.u.data(), f.u.size(), f.width / 2,
                                   f.v.data(), f.v.size(), f.width / 2);
  return {std::chrono::steady_clock::now(), std::make_shared<const Bytes>(std::move(rgba)), sequence, w, h};
}

struct CallApp : testing::RenderedApp {
  void send(backend::BackendEvent e) { ASSERT_TRUE(events->send(std::move(e))); }
  std::shared_ptr<voice::RoomVideoSlot> slot = std::make_shared<voice::RoomVideoSlot>();
  std::pair<voice::VideoFrameSink, voice::BoundedReceiver<voice::I420Frame>> camera_queue =
      voice::make_bounded_queue<voice::I420Frame>(1);
  std::pair<voice::VideoFrameSink, voice::BoundedReceiver<voice::I420Frame>> screen_queue =
      voice::make_bounded_queue<voice::I420Frame>(1);
  voice::VideoFrameSink& sink_for_camera = camera_queue.first;
  voice::VideoFrameSink& sink_for_screen = screen_queue.first;

  void in_call() {
    send(ev::SignedIn{{{uid(1), "bob"}, {uid(2), "carol"}}, "anna", "anna@node", uid(9)});
    frames(1);
    send(ev::UsernameDisplayNames{{{"bob", "Bob Stone"}}});
    send(ev::DisplayNames{{{uid(1), "Bob Stone"}, {uid(3), "Дмитрий"}}});
    frames(2);
    chat().selected_conversation = uid(1);
    // The join click makes the record; the backend's events fill it in.
    chat().room.emplace();
    chat().room->conversation_id = uid(1);
    slot->store = std::make_shared<voice::VideoFrames>();
    refresh_pictures(1);
    // Sources with encoders attached, as a joined room has them: the camera and screen buttons show.
    auto camera = voice::CameraShared::camera();
    auto screen = voice::CameraShared::screen();
    voice::connect_video_sink(camera, sink_for_camera);
    voice::connect_video_sink(screen, sink_for_screen);
    send(ev::RoomJoined{slot, nullptr, camera, screen, uid(1)});
    send(ev::RoomConnected{true, uid(1)});
    send(ev::RoomUpdate{{{uid(1), 900.0F, 1.0F, true}, {uid(3), 0.0F, 0.5F, true}}, uid(1), 0.0F});
    frames(4);
  }
  void refresh_pictures(std::uint64_t n) {
    auto guard = slot->store->mutex.lock();
    slot->store->frames[voice::VideoKey{uid(1), 2}] = picture(voice::camera_test_pattern(n), n);
    slot->store->frames[voice::VideoKey{uid(1), 1}] = picture(voice::screen_test_pattern(n), n);
  }
};

TEST(CallRender, TwoTilesAndFullScreenInBothLanguages) {
  for (const char* lang : {"en", "ru"}) {
    CallApp r;
    if (!r.driver.ok()) GTEST_SKIP() << "no offscreen video driver";
    i18n::set_language(lang);
    r.in_call();
    ASSERT_TRUE(r.chat().room && r.chat().room->connected);
    r.refresh_pictures(2);
    r.frames(2);
    EXPECT_EQ(r.chat().room->video_textures.size(), 2U);
    r.shot(fmt::format("call-two-tiles-{}", lang));
    r.chat().room->fullscreen = true;
    r.frames(2);
    r.shot(fmt::format("call-fullscreen-{}", lang));
  }
}

TEST(CallRender, OwnCameraPreviewAndTheStripWithoutVideoInBothLanguages) {
  for (const char* lang : {"en", "ru"}) {
    CallApp r;
    if (!r.driver.ok()) GTEST_SKIP() << "no offscreen video driver";
    i18n::set_language(lang);
    r.in_call();
    ASSERT_TRUE(r.chat().room && r.chat().room->camera);
    // Nobody sends a picture: the strip keeps the cards of who is there.
    {
      auto guard = r.slot->store->mutex.lock();
      r.slot->store->frames.clear();
    }
    r.frames(2);
    EXPECT_TRUE(r.chat().room->video_textures.empty());
    r.shot(fmt::format("call-no-video-{}", lang));
    // The own camera on: its picture is the own tile, next to the remote camera and screen.
    const auto& camera = r.chat().room->camera;
    voice::set_video_enabled(camera, true);
    voice::push_test_frame(camera, voice::camera_test_pattern(5));
    r.refresh_pictures(3);
    r.frames(2);
    EXPECT_TRUE(r.chat().room->video_textures.contains(VideoKey{common::Uuid{}, VideoKind::Camera}));
    r.shot(fmt::format("call-own-preview-{}", lang));
  }
}

// The header of a conversation in a call with a title too long for it, the pinned bar under it,
// and in the full-screen call view the paste confirmation that Ctrl+V with a picture opens.
TEST(CallRender, ALongTitleBesideTheCallControlsThePinnedBarAndThePasteDialogInFullScreen) {
  for (const char* lang : {"en", "ru"}) {
    CallApp r;
    if (!r.driver.ok()) GTEST_SKIP() << "no offscreen video driver";
    i18n::set_language(lang);
    const bool ru = std::string_view(lang) == "ru";
    r.send(ev::SignedIn{{{uid(1), ru ? "Планирование поездки на выходные: вокзал, билеты, жильё и маршрут"
                                     : "Planning the weekend trip: the station, tickets, lodging and the route"},
                         {uid(2), "carol"}},
                        "anna", "anna@node", uid(9)});
    r.frames(1);
    r.chat().selected_conversation = uid(1);
    r.chat().room.emplace();
    r.chat().room->conversation_id = uid(1);
    r.slot->store = std::make_shared<voice::VideoFrames>();
    r.refresh_pictures(1);
    auto camera = voice::CameraShared::camera();
    auto screen = voice::CameraShared::screen();
    voice::connect_video_sink(camera, r.sink_for_camera);
    voice::connect_video_sink(screen, r.sink_for_screen);
    r.send(ev::RoomJoined{r.slot, nullptr, camera, screen, uid(1)});
    r.send(ev::RoomConnected{true, uid(1)});
    r.send(ev::RoomUpdate{{{uid(1), 0.0F, 1.0F, true}}, uid(1), 0.0F});
    r.send(ev::HistoryMessages{uid(1), {{5, ru ? "Встречаемся у касс в 8:40" : "We meet at the ticket desks at 8:40"}}});
    r.send(ev::PinnedMessage{5, uid(1)});
    r.frames(4);
    ASSERT_TRUE(r.chat().room && r.chat().room->connected);
    r.shot(fmt::format("chat-header-call-long-title-{}", lang));

    r.chat().room->fullscreen = true;
    r.frames(2);
    auto& paste = r.chat().paste_confirm;
    paste.stage = PasteConfirmState::Stage::Pending;
    paste.width = 64;
    paste.height = 48;
    paste.rgba = Bytes(64 * 48 * 4, 200);
    paste.conversation_id = uid(1);
    r.frames(3);
    // The dialog is the window in front: above the full-screen view, not hidden under it.
    ImGuiWindow* front = ImGui::GetCurrentContext()->NavWindow;
    ASSERT_NE(front, nullptr);
    EXPECT_TRUE((front->Flags & ImGuiWindowFlags_Modal) != 0 ||
                (front->RootWindow != nullptr && (front->RootWindow->Flags & ImGuiWindowFlags_Modal) != 0))
        << front->Name;
    r.shot(fmt::format("call-fullscreen-paste-dialog-{}", lang));
  }
}

}  // namespace call_render_test
}  // namespace ravik::gui
