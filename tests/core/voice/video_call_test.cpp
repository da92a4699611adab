#include <gtest/gtest.h>

#include "core/net/endpoints_node_info.h"
#include "core/voice/room.h"
#include "core/voice/test_pattern.h"
#include "core/voice/video_receive.h"
#include "room_support.h"
#include "video_support.h"

namespace ravik::voice::testing {
namespace video_call_test {

using ravik::testing::run_async;

// The newest snapshot entry of `user`'s source `tag`.
std::optional<VideoSnapshotEntry> picture_of(RoomVideoSlot& slot, const UserId& user, std::uint8_t tag,
                                             SteadyTime now = std::chrono::steady_clock::now()) {
  for (auto& e : room_video_frames(slot, now)) {
    if (e.user == user && e.tag == tag) return e;
  }
  return std::nullopt;
}

// Waits until `ok` holds, looking every 20 ms; false once `limit` passed.
template <class Ok>
asio::awaitable<bool> eventually(Ok ok, Duration limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await sleep_for(20ms);
  }
  co_return true;
}

asio::awaitable<bool> joined(JoinedRoomUnderTest& room) {
  auto waiting = report_where(*room.reports, is_joined);
  co_return (co_await std::move(waiting)).has_value();
}

// Leaves the room and waits for its end.
asio::awaitable<bool> left(JoinedRoomUnderTest& room) {
  leave(room.handle);
  auto ending = report_where(*room.reports, is_ended);
  co_return (co_await std::move(ending)).has_value();
}

// A source fed by the built-in pattern, as the interface does in the video test mode.
void show_pattern(const std::shared_ptr<CameraShared>& source) {
  mark_video_ready(source);
  set_video_enabled(source, true);
}

// Alice shows her camera and her screen; Bob sees each as its own picture, of the pattern's
// size and colours.
asio::awaitable<void> both_sources_arrive(SessionPtr alice, SessionPtr bob, common::Uuid room, bool encrypted) {
  auto ex = co_await asio::this_coro::executor;
  auto a = join_room_under_test(ex, alice, room);
  auto b = join_room_under_test(ex, bob, room);
  show_pattern(a.handle.camera);
  show_pattern(a.handle.screen);
  EXPECT_TRUE(co_await joined(a));
  EXPECT_TRUE(co_await joined(b));
  EXPECT_EQ(media_encryption(b.handle), std::optional<bool>(encrypted));
  RoomVideoSlot& slot = *b.handle.video;
  // Each source as its own picture, of the pattern's size and colours, and every picture Bob
  // is shown is right: a loss on the way stops the decoding until the next key frame rather
  // than showing a picture built on a missing one.
  // Stripes 80 pixels apart moving 4 a frame, bands 60 rows apart moving 3: 20 phases each.
  const PatternPhases camera(camera_test_pattern, 20), screen(screen_test_pattern, 20);
  struct Watched {
    std::uint8_t tag;
    std::uint32_t width, height;
    const PatternPhases& pattern;
    std::uint64_t last_seen = 0, seen = 0, wrong = 0;
  };
  Watched watched[] = {{2, 320, 240, camera}, {1, 640, 360, screen}};
  auto look = [&] {
    for (auto& w : watched) {
      auto p = picture_of(slot, alice->user_id, w.tag);
      if (!p || p->sequence == w.last_seen) continue;
      w.last_seen = p->sequence;
      ++w.seen;
      if (p->width != w.width || p->height != w.height || w.pattern.best_error(*p->pixels) >= 12.0) ++w.wrong;
    }
  };
  // A few dozen pictures of each source, looked at as they come.
  EXPECT_TRUE(co_await eventually([&] {
    look();
    return watched[0].seen >= 30 && watched[1].seen >= 20;
  }, 40s));
  for (const auto& w : watched) EXPECT_EQ(w.wrong, 0u) << "wrong pictures of source " << int{w.tag} << " among " << w.seen;
  EXPECT_FALSE(picture_of(*a.handle.video, bob->user_id, 2)) << "Bob shows nothing";
  set_video_enabled(a.handle.camera, false);
  set_video_enabled(a.handle.screen, false);
  EXPECT_TRUE(co_await left(a));
  EXPECT_TRUE(co_await left(b));
}

TEST_F(RoomTest, CameraAndScreenPatternsArriveAsTheirOwnPicturesInAnEncryptedCall) {
  run_async(both_sources_arrive(alice_, bob_, conv_, true), 90s);
}

TEST_F(RoomTest, CameraAndScreenPatternsArriveAsTheirOwnPicturesInAnUnencryptedCall) {
  session::testing::must(net::api_put_conversation_voice_encrypted(alice_->api, alice_->token, conv_, false));
  run_async(both_sources_arrive(alice_, bob_, conv_, false), 90s);
}

TEST_F(RoomTest, AVideoPacketLostInTheSfuBringsAKeyFrameRequestAndThePictureRecovers) {
  auto body = [](SessionPtr alice, SessionPtr bob, common::Uuid room, testnode::TestNode* node) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = join_room_under_test(ex, alice, room);
    auto b = join_room_under_test(ex, bob, room);
    show_pattern(a.handle.camera);
    EXPECT_TRUE(co_await joined(a));
    EXPECT_TRUE(co_await joined(b));
    RoomVideoSlot& slot = *b.handle.video;
    auto sequence = [&]() -> std::uint64_t {
      auto p = picture_of(slot, alice->user_id, 2);
      return p ? p->sequence : 0;
    };
    EXPECT_TRUE(co_await eventually([&] { return sequence() >= 5; }));
    const std::size_t before = testnode::sfu_key_frame_requests(*node, "bob");

    testnode::lose_sfu_video_packets(*node, "bob", 1);
    EXPECT_TRUE(co_await eventually([&] { return testnode::sfu_key_frame_requests(*node, "bob") > before; }));
    const auto asked_at = std::chrono::steady_clock::now();
    const std::uint64_t broken_at = sequence();
    // Recovery waits for the encoder's own next key frame: at most 2 x 15 packets away.
    EXPECT_TRUE(co_await eventually([&] { return sequence() > broken_at; }));
    const auto recovered_at = std::chrono::steady_clock::now();
    const std::size_t asked = testnode::sfu_key_frame_requests(*node, "bob") - before;
    const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(recovered_at - asked_at).count();
    EXPECT_GE(asked, 1u);
    EXPECT_LE(asked, static_cast<std::size_t>(whole_seconds) + 2) << "at most one request a second";

    set_video_enabled(a.handle.camera, false);
    EXPECT_TRUE(co_await left(a));
    EXPECT_TRUE(co_await left(b));
  };
  run_async(body(alice_, bob_, conv_, &node_), 90s);
}

TEST_F(RoomTest, ACameraSwitchedOffLeavesTheSnapshotsAfterSixSecondsAndAnEndedTrackAtOnce) {
  auto body = [](SessionPtr alice, SessionPtr bob, common::Uuid room) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = join_room_under_test(ex, alice, room);
    auto b = join_room_under_test(ex, bob, room);
    show_pattern(a.handle.camera);
    show_pattern(a.handle.screen);
    EXPECT_TRUE(co_await joined(a));
    EXPECT_TRUE(co_await joined(b));
    RoomVideoSlot& slot = *b.handle.video;
    EXPECT_TRUE(co_await eventually([&] { return picture_of(slot, alice->user_id, 2) && picture_of(slot, alice->user_id, 1); }));

    set_video_enabled(a.handle.camera, false);
    // Once nothing new has come for a second the camera is off at Bob's side too.
    auto settled = [&] {
      auto p = picture_of(slot, alice->user_id, 2);
      return p && std::chrono::steady_clock::now() - p->arrival > 1s;
    };
    EXPECT_TRUE(co_await eventually(settled));
    if (auto last = picture_of(slot, alice->user_id, 2)) {
      EXPECT_TRUE(picture_of(slot, alice->user_id, 2, last->arrival + 5900ms));
      EXPECT_FALSE(picture_of(slot, alice->user_id, 2, last->arrival + 6s));
    }
    EXPECT_TRUE(picture_of(slot, alice->user_id, 1)) << "the screen goes on";

    // Bob's connection ends: his receive tasks end with their tracks and take the pictures along.
    set_video_enabled(a.handle.screen, false);
    EXPECT_TRUE(co_await left(b));
    auto store_empty = [&] {
      auto guard = slot.mutex.lock();
      if (!slot.store) return false;
      auto inner = slot.store->mutex.lock();
      return slot.store->frames.empty();
    };
    EXPECT_TRUE(co_await eventually(store_empty, 10s));
    EXPECT_TRUE(co_await left(a));
  };
  run_async(body(alice_, bob_, conv_), 90s);
}

}  // namespace video_call_test
}  // namespace ravik::voice::testing
