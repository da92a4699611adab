/*
 * Tests the room's switches and small helpers without joining a call. The handle has no session,
 * so the effect of a switch is read from its shared atomic flags. Muting and turning sound off
 * influence each other, so each step compares all three flags at once. The time helpers receive
 * the current time as an argument, which lets their limits be hit exactly without waiting.
 */
#include <gtest/gtest.h>

#include <memory>

#include "core/voice/room.h"
#include "crypto/primitives.h"

namespace ravik::voice::testing {
namespace room_controls_test {

using namespace std::chrono_literals;

RoomHandle bare_handle() {
  // The receiving end is destroyed on return, so the switches have to work with nobody reading the
  // control channel.
  auto [tx, rx] = make_channel<RoomControl>();
  return RoomHandle{.control = std::move(tx),
                    .muted = std::make_shared<std::atomic<bool>>(false),
                    .muted_before_deafen = std::make_shared<std::atomic<bool>>(false),
                    .deafened = std::make_shared<std::atomic<bool>>(false),
                    .gains = std::make_shared<PeerGains>(),
                    .session = nullptr,
                    .camera = CameraShared::camera(),
                    .screen = CameraShared::screen(),
                    .media_encrypted = std::make_shared<std::atomic<std::uint8_t>>(0),
                    .room_id = crypto::random_uuid_v4(),
                    .executor = {}};
}

struct Flags {
  // The last flag is the microphone state remembered when sound goes off, needed to restore it
  // when sound returns.
  bool muted, deafened, saved;
  friend bool operator==(const Flags&, const Flags&) = default;
};
// Three separate loads do not form one snapshot; this holds here because the tests switch and read
// on the same thread.
Flags flags_of(const RoomHandle& h) { return {h.muted->load(), h.deafened->load(), h.muted_before_deafen->load()}; }

TEST(RoomSwitches, FollowTheMicrophoneAndSoundRules) {
  enum Op { kMic, kSound };
  struct Step {
    Op op;
    bool off;
    Flags want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Sound off also mutes and remembers the earlier microphone state. In the second case the
  // microphone is already muted, so true is remembered and sound on leaves it muted. In the last
  // case sound is already on, so the remembered false must not unmute the microphone.
  const Case cases[] = {
      {"sound off and on with the microphone on",
       {{kSound, true, {true, true, false}}, {kSound, false, {false, false, false}}}},
      {"sound off and on with the microphone muted before",
       {{kMic, true, {true, false, false}}, {kSound, true, {true, true, true}}, {kSound, false, {true, false, true}}}},
      {"microphone on while sound is off turns sound on",
       {{kSound, true, {true, true, false}}, {kMic, false, {false, false, false}}}},
      {"sound off twice keeps what was remembered",
       {{kSound, true, {true, true, false}}, {kMic, true, {true, true, false}}, {kSound, true, {true, true, false}}}},
      {"sound on while on changes nothing", {{kMic, true, {true, false, false}}, {kSound, false, {true, false, false}}}},
  };
  for (const auto& c : cases) {
    RoomHandle h = bare_handle();
    int n = 0;
    for (const auto& s : c.steps) {
      if (s.op == kMic) set_muted(h, s.off);
      // A repeated sound-off must not remember again: the microphone is muted by then because of
      // the first one, and it would stay muted once sound returned.
      if (s.op == kSound) set_deafened(h, s.off);
      EXPECT_EQ(flags_of(h), s.want) << c.name << ", step " << n;
      ++n;
    }
  }
}

TEST(RoomSwitches, CopyRoomFlagsCarriesAllThree) {
  RoomHandle from = bare_handle();
  // Muting first makes the next call remember true, so all three flags differ from the false
  // values of a new handle.
  set_muted(from, true);
  set_deafened(from, true);
  RoomHandle to = bare_handle();
  copy_room_flags(to, from);
  EXPECT_EQ(flags_of(to), (Flags{true, true, true}));
}

TEST(RoomHandleOps, MediaEncryptionReadsTheCallMode) {
  RoomHandle h = bare_handle();
  // Both 0 and an unlisted mode such as 7 read as unknown, never as encrypted or unencrypted.
  const std::pair<std::uint8_t, std::optional<bool>> cases[] = {{0, std::nullopt}, {1, true}, {2, false}, {7, std::nullopt}};
  for (const auto& [mode, want] : cases) {
    h.media_encrypted->store(mode);
    EXPECT_EQ(media_encryption(h), want) << int(mode);
  }
}

TEST(RoomMarkers, AreCompactWithKindFirst) {
  EXPECT_EQ(camera_marker(true), R"({"kind":"ravik.camera.v1","on":true})");
  EXPECT_EQ(camera_marker(false), R"({"kind":"ravik.camera.v1","on":false})");
  EXPECT_EQ(screen_share_marker(true), R"({"kind":"ravik.screen_share.v1","sharing":true})");
  EXPECT_EQ(screen_share_marker(false), R"({"kind":"ravik.screen_share.v1","sharing":false})");
}

TEST(PresenceMarks, TwentySecondsStillCountAndANanosecondMoreDoesNot) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto user = crypto::random_uuid_v4();
  UserMap<SteadyTime> marks;
  // The call also leaves a mark: it finds none and answers false, yet the next call, 20 s later,
  // finds the one left here. The third comes 20.001 s after the second, just over the limit.
  EXPECT_FALSE(seen_within_20s(marks, user, t0)) << "no mark before";
  EXPECT_TRUE(seen_within_20s(marks, user, t0 + 20s));
  EXPECT_FALSE(seen_within_20s(marks, user, t0 + 40s + 1ms));

  UserMap<SteadyTime> at{{user, t0}};
  EXPECT_EQ(recent_ids(at, t0 + 20s), std::vector<UserId>{user});
  // Ages are compared at full clock precision; cut to whole seconds, this one would still count as
  // 20.
  EXPECT_TRUE(recent_ids(at, t0 + 20s + 1ns).empty());
  EXPECT_EQ(recent_ids(at, t0 - 5s), std::vector<UserId>{user}) << "a mark in the future counts as now";
}

TEST(SfuSessionOps, HeardRecentlyCountsWholeSecondsUpToTwo) {
  SfuMediaShared shared;
  const auto now = std::chrono::steady_clock::now();
  const auto fresh = crypto::random_uuid_v4();
  const auto edge = crypto::random_uuid_v4();
  const auto old = crypto::random_uuid_v4();
  const auto ahead = crypto::random_uuid_v4();
  // Here ages are cut to whole seconds: 2999 ms counts as 2 and is kept, while 3 s is out. A time
  // 5 s ahead counts as heard.
  shared.last_heard = {{fresh, now}, {edge, now - 2999ms}, {old, now - 3s}, {ahead, now + 5s}};
  auto heard = heard_recently(shared, now);
  // The ids are random and the order of the result is not under test, so both lists are sorted the
  // same way.
  auto by_bytes = [](const UserId& a, const UserId& b) { return a.bytes < b.bytes; };
  std::sort(heard.begin(), heard.end(), by_bytes);
  std::vector<UserId> want{fresh, edge, ahead};
  std::sort(want.begin(), want.end(), by_bytes);
  EXPECT_EQ(heard, want);
}

}  // namespace room_controls_test
}  // namespace ravik::voice::testing
