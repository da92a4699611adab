// The room controls, the room strip and the volume popup on the logic tier: clicks become
// backend commands and state changes; the strip's texts carry the live marks.
#include "gui/screens/room_controls.h"

#include <imgui.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "core/voice/bounded_queue.h"
#include "core/voice/video_source.h"
#include "i18n/i18n.h"
#include "support/app_fixture.h"
#include "support/ui_driver.h"

namespace ravik::gui {
namespace room_controls_test {

using testing::LogicDriver;
using testing::only;
namespace cmd = backend::command;

// Runs the drawing functions against a recording driver and a real command channel whose receiving
// end the test holds. Two fixtures share that channel: one redraws the controls, the other the
// strip with its popup. A test sets the room state directly, draws frames, clicks a recorded
// label, draws again, and then checks the state and the drained commands. No backend answers, so a
// test plays its part by setting fields such as connected or by enabling a video source. Capture
// threads are replaced by bare shared slots.
common::Uuid id(std::uint8_t n) { return testing::test_uuid(n); }

// A capture "thread" that is only its shared slot, so a test can fail it.
struct FakeCaptures {
  // Camera and screen starts land in the same list, in the order they happened. Keeping the slot
  // here lets a test read its stop flag after the room has dropped its handle.
  std::vector<std::shared_ptr<CaptureShared>> started;
  std::vector<std::string> monitors = {"1 (1280\u00d7800)"};
  CaptureStarters starters() {
    // The lambda holds this, so the starters must not outlive the fixture. The monitor list is
    // copied instead, so a listing on another thread never reads the vector a test is changing.
    auto start = [this] {
      auto shared = std::make_shared<CaptureShared>();
      started.push_back(shared);
      return CaptureHandle(shared);
    };
    return {[start](std::shared_ptr<voice::CameraShared>, RepaintRequest) { return start(); },
            [start](std::shared_ptr<voice::CameraShared>, std::uint64_t, RepaintRequest) { return start(); },
            [monitors = monitors] { return monitors; }};
  }
};

// The command channel as the backend would read it, in English.
struct CommandChannel {
  // Both ends are created together as a pair, so the members start empty and are filled here by
  // moving each half in.
  CommandChannel() {
    i18n::set_language("en");
    auto [tx, rx] = make_channel<backend::BackendCommand>();
    sender.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
  }
  std::optional<Sender<backend::BackendCommand>> sender;
  std::optional<Receiver<backend::BackendCommand>> receiver;
};

// The base is constructed first, so the language is set and the channel exists before the driver
// or any drawing.
struct Controls : CommandChannel {
  LogicDriver driver;
  FakeCaptures captures;
  std::optional<RoomUiState> room;
  Uuid conversation = id(1);
  void frames(int n = 4) {
    driver.run_frames(n, [&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(1200, 400));
      ImGui::Begin("controls");
      // The starters are built anew for each frame, so a change to the fake's monitors reaches the
      // next listing.
      render_room_controls(*sender, room, conversation, {}, captures.starters());
      ImGui::End();
    });
  }
  // Draining empties the channel: each call returns just what was sent since the last one, and the
  // counts in the tests rely on that.
  std::vector<backend::BackendCommand> commands() { return receiver->drain(); }
  bool has(std::string_view label) const { return driver.recorder().find(label) != nullptr; }
  // A connected room whose camera and screen sources have sinks.
  void connect() {
    // The room must already hold a record here; connect() fills it and does not create it.
    room->connected = true;
    room->camera = voice::CameraShared::camera();
    room->screen = voice::CameraShared::screen();
    // Just the sink's half of the queue is kept. The other half goes at the end of the statement,
    // since no test here reads frames.
    voice::connect_video_sink(room->camera, voice::make_bounded_queue<voice::I420Frame>(1).first);
    voice::connect_video_sink(room->screen, voice::make_bounded_queue<voice::I420Frame>(1).first);
  }
};

TEST(RoomControls, JoinMakesAFreshRecordAndSendsTheCommandThenWaitsDisabled) {
  Controls c;
  c.frames();
  ASSERT_TRUE(c.driver.click("🎧 Join the room"));
  c.frames();
  ASSERT_TRUE(c.room);
  EXPECT_EQ(c.room->conversation_id, c.conversation);
  EXPECT_FALSE(c.room->connected);
  auto joins = only<cmd::JoinRoom>(c.commands());
  ASSERT_EQ(joins.size(), 1U);
  EXPECT_EQ(joins[0].conversation_id, c.conversation);
  const RecordedItem* joining = c.driver.recorder().find("🎧 Joining…");
  ASSERT_NE(joining, nullptr);
  EXPECT_FALSE(joining->enabled);
  EXPECT_FALSE(c.has("🎤 Microphone"));

  // In another conversation's room the join button stands for a switch.
  c.room->connected = true;
  // Set so that the check after the switch can tell a new record from the old one with its
  // conversation changed.
  c.room->microphone_muted = true;
  c.conversation = id(2);
  c.frames();
  ASSERT_TRUE(c.driver.click("🎧 Join the room"));
  c.frames();
  EXPECT_EQ(c.room->conversation_id, id(2));
  EXPECT_FALSE(c.room->microphone_muted);
  EXPECT_EQ(only<cmd::JoinRoom>(c.commands()).size(), 1U);
}

TEST(RoomControls, MicrophoneAndSoundFollowTheirRulesAndSendTheirCommands) {
  Controls c;
  c.room.emplace();
  c.room->conversation_id = c.conversation;
  c.room->connected = true;
  c.frames();
  EXPECT_FALSE(c.has("📷 Camera"));  // no sink connected yet
  ASSERT_TRUE(c.driver.click("🎤 Microphone"));
  c.frames();
  EXPECT_TRUE(c.room->microphone_muted);
  ASSERT_TRUE(c.has("🔇 Microphone off"));

  // Sound off keeps the muted microphone; sound on restores it muted.
  ASSERT_TRUE(c.driver.click("🎧 Sound"));
  c.frames();
  EXPECT_TRUE(c.room->sound_off);
  ASSERT_TRUE(c.driver.click("🔇 Sound off"));
  c.frames();
  EXPECT_FALSE(c.room->sound_off);
  EXPECT_TRUE(c.room->microphone_muted);

  // From a live microphone: sound off mutes it, the microphone button clears both.
  ASSERT_TRUE(c.driver.click("🔇 Microphone off"));
  c.frames();
  ASSERT_TRUE(c.driver.click("🎧 Sound"));
  c.frames();
  EXPECT_TRUE(c.room->microphone_muted);
  ASSERT_TRUE(c.driver.click("🔇 Microphone off"));
  c.frames();
  EXPECT_FALSE(c.room->microphone_muted);
  EXPECT_FALSE(c.room->sound_off);

  // Drained once and filtered twice; a second drain would come back empty.
  auto all = c.commands();
  std::vector<bool> mic, sound;
  for (auto& m : only<cmd::SetMicOff>(all)) mic.push_back(m.off);
  for (auto& s : only<cmd::SetSoundOff>(all)) sound.push_back(s.off);
  // Six clicks give three commands of each kind. Turning the sound off sends no microphone command
  // although it sets the mute flag. The last click clears both flags but sends SetMicOff false
  // alone, so the sound list ends with true.
  EXPECT_EQ(mic, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(sound, (std::vector<bool>{true, false, true}));

  ASSERT_TRUE(c.driver.click("📴 Leave the room"));
  c.frames();
  EXPECT_EQ(only<cmd::LeaveRoom>(c.commands()).size(), 1U);
  EXPECT_TRUE(c.room);  // until the backend reports the room left
}

TEST(RoomControls, CameraStartsAThreadAndAFailureTurnsItOffWithTheText) {
  Controls c;
  // The environment belongs to the whole process; with the pattern on, the click would start no
  // capture and there would be no slot to fail.
  unsetenv("RAVIK_VIDEO_TEST_PATTERN");
  c.room.emplace();
  c.room->conversation_id = c.conversation;
  c.connect();
  c.frames();
  ASSERT_TRUE(c.driver.click("📷 Camera"));
  c.frames();
  ASSERT_EQ(c.captures.started.size(), 1U);
  EXPECT_TRUE(c.room->camera_capture);
  auto on = only<cmd::SetCamera>(c.commands());
  ASSERT_EQ(on.size(), 1U);
  EXPECT_TRUE(on[0].on);

  // The backend switched the source on: the quality picker shows.
  voice::set_video_enabled(c.room->camera, true);
  c.frames();
  EXPECT_NE(c.driver.recorder().find("medium", WidgetRole::Combo), nullptr);

  {
    // The inner scope releases the mutex before frames() runs; holding it longer could block the
    // drawing, which reads the error on this same thread.
    std::lock_guard lock(c.captures.started[0]->error_mutex);
    c.captures.started[0]->error = "no such device";
  }
  c.frames();
  EXPECT_FALSE(c.room->camera_capture);
  EXPECT_TRUE(c.captures.started[0]->stop);
  EXPECT_EQ(c.room->camera_error, "no such device");
  EXPECT_TRUE(c.has("The camera did not start: no such device"));
  // The earlier "on" was already drained, so the single command left is the one caused by the
  // failure.
  auto off = only<cmd::SetCamera>(c.commands());
  ASSERT_EQ(off.size(), 1U);
  EXPECT_FALSE(off[0].on);

  // Trying again clears the text.
  voice::set_video_enabled(c.room->camera, false);
  c.frames();
  ASSERT_TRUE(c.driver.click("📷 Camera"));
  c.frames();
  EXPECT_FALSE(c.room->camera_error);
  // The retry gets a slot of its own; the failed one keeps its error and its stop flag.
  EXPECT_EQ(c.captures.started.size(), 2U);
}

TEST(RoomControls, WithTheTestPatternTheCameraStartsNoThread) {
  Controls c;
  setenv("RAVIK_VIDEO_TEST_PATTERN", "1", 1);
  EXPECT_TRUE(video_test_pattern());
  c.room.emplace();
  c.room->conversation_id = c.conversation;
  c.connect();
  c.frames();
  ASSERT_TRUE(c.driver.click("📷 Camera"));
  c.frames();
  // The command still goes out, but no capture starts, as the pictures come from the pattern.
  EXPECT_TRUE(c.captures.started.empty());
  EXPECT_EQ(only<cmd::SetCamera>(c.commands()).size(), 1U);
  // Being set is not enough: "1" turns the pattern on, "yes" does not.
  setenv("RAVIK_VIDEO_TEST_PATTERN", "yes", 1);
  EXPECT_FALSE(video_test_pattern());
  unsetenv("RAVIK_VIDEO_TEST_PATTERN");
}

TEST(RoomControls, ScreenShareUsesTheChosenMonitorAndStopsOnClick) {
  Controls c;
  c.captures.monitors = {"1 (1280\u00d7800)", "2 (1920\u00d71080)"};
  c.room.emplace();
  c.room->conversation_id = c.conversation;
  c.connect();
  // The monitors are listed off the UI thread; a later frame shows them.
  auto frames_until_listed = [&](std::size_t count) {
    // The deadline ends the loop without failing; the check after the call then reports a list
    // that never came.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
      c.frames();
    } while (c.room->monitors.size() != count && std::chrono::steady_clock::now() < deadline);
    // The list may arrive during the last frame of the loop, after the picker's place was drawn,
    // so a few more frames are needed to show it.
    c.frames();
  };
  frames_until_listed(2);
  // Two monitors: the picker shows the first one's label.
  ASSERT_NE(c.driver.recorder().find("1 (1280\u00d7800)", WidgetRole::Combo), nullptr);
  // The index counts from zero, so 1 is the monitor labelled "2 (1920×1080)", and that label is
  // the one looked for below.
  c.room->selected_monitor = 1;
  ASSERT_TRUE(c.driver.click("🖥 Share screen"));
  c.frames();
  ASSERT_EQ(c.captures.started.size(), 1U);
  voice::set_video_enabled(c.room->screen, true);
  c.frames();
  EXPECT_FALSE(c.driver.recorder().find("2 (1920\u00d71080)", WidgetRole::Combo));  // no picker while sharing
  // A monitor unplugged meanwhile: the list read after the share has one.
  c.captures.monitors.resize(1);
  ASSERT_TRUE(c.driver.click("⏹ Stop sharing"));
  c.frames();
  EXPECT_TRUE(c.captures.started[0]->stop);
  std::vector<bool> sent;
  for (auto& s : only<cmd::SetScreenShare>(c.commands())) sent.push_back(s.on);
  EXPECT_EQ(sent, (std::vector<bool>{true, false}));

  // One monitor: no picker.
  voice::set_video_enabled(c.room->screen, false);
  frames_until_listed(1);
  EXPECT_EQ(c.driver.recorder().find("1 (1280\u00d7800)", WidgetRole::Combo), nullptr);
}

TEST(RoomControls, DroppingTheRoomWhileTheMonitorsAreListedDoesNotWaitForTheListing) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  // Shared ownership matters because the listing may still be running when the test returns; a
  // local flag would be gone by then.
  auto listed = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::shared_future<std::vector<std::string>>> reading =
      list_monitors_apart([released, listed] {
        released.wait();
        *listed = true;
        return std::vector<std::string>{"1 (1280\u00d7800)"};
      });
  RoomUiState room;
  room.monitors_read = *reading;
  // Leaves the room with the last copy on this side. Another copy here would keep the shared state
  // alive, and dropping the room could not block whatever it did.
  reading.reset();
  // The room's state goes while the display server has not answered: the last copy of the future
  // is dropped here, on the thread that draws, and must not wait.
  auto dropping = std::async(std::launch::async, [room = std::move(room)]() mutable { room = RoomUiState{}; });
  const bool dropped = dropping.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Read before the release, since the listing may finish at any moment after it.
  const bool listed_by_then = *listed;
  // Must come before the test ends: the future from std::async waits in its destructor, so a drop
  // that did block would hang the test instead of failing it.
  release->set_value();
  EXPECT_TRUE(dropped);
  EXPECT_FALSE(listed_by_then);
}

TEST(RoomStrip, ParticipantTextCarriesMarkAndLoweredVolume) {
  i18n::set_language("en");
  struct Case {
    backend::RoomParticipantEntry p;
    std::string want;
  };
  // The speaking mark needs a level above 300: 300.0 gives none, 300.5 does. An entry whose last
  // field is false shows ⏳ even at 900. The volume appears below 1.0 as a rounded percentage, so
  // 0.125 is 12.5 and becomes 13%, and 0.004 becomes 0%; at 1.5 nothing is added. The mark comes
  // before the percentage.
  const Case cases[] = {
      {{id(2), 0.0F, 1.0F, true}, "bob"},
      {{id(2), 300.0F, 1.0F, true}, "bob"},
      {{id(2), 300.5F, 1.0F, true}, "bob 🔊"},
      {{id(2), 900.0F, 1.0F, false}, "bob ⏳"},
      {{id(2), 0.0F, 0.5F, true}, "bob 50%"},
      {{id(2), 0.0F, 0.004F, true}, "bob 0%"},
      {{id(2), 0.0F, 0.125F, true}, "bob 13%"},
      {{id(2), 0.0F, 1.5F, true}, "bob"},
      {{id(2), 500.0F, 0.25F, true}, "bob 🔊 25%"},
  };
  for (const auto& c : cases) EXPECT_EQ(room_participant_text("bob", c.p), c.want);
}

TEST(RoomStrip, NamesFallBackToTheTitleForThePeerThenMember) {
  i18n::set_language("en");
  ParticipantNames names;
  names.user_names[id(2)] = "Bob B.";
  // id(3) has no entry in user_names, so the title can stand for it; id(4) is neither named nor
  // the peer.
  names.conversation_peer = id(3);
  names.conversation_title = "carol";
  EXPECT_EQ(participant_name(names, id(2)), "Bob B.");
  EXPECT_EQ(participant_name(names, id(3)), "carol");
  EXPECT_EQ(participant_name(names, id(4)), "member");
}

struct Strip : CommandChannel {
  Strip() { names.user_names[id(2)] = "bob"; }
  LogicDriver driver;
  ParticipantNames names;
  // Holds pointers to the names and to a test's local room or speakers. They must live through
  // each frames() call, and changes to them show on the next one without setting the input again.
  RoomStripInput in;
  void frames(int n = 4) {
    in.names = &names;
    driver.run_frames(n, [&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(900, 300));
      ImGui::Begin("strip");
      render_room_strip(*sender, in);
      ImGui::End();
    });
  }
  bool has(std::string_view label) const { return driver.recorder().find(label) != nullptr; }
};

TEST(RoomStrip, ShowsOwnEntryParticipantsAndTheRoomsModeOverTheConfiguredOne) {
  Strip s;
  RoomUiState room;
  s.in.room = &room;
  // With the room's own mode unknown the strip falls back to the configured one, which reads
  // "Encrypted" here; the false set later overrides it.
  s.in.room_encrypted = std::nullopt;
  s.frames();
  EXPECT_TRUE(s.has("🎧 In the room:"));
  EXPECT_TRUE(s.has("you ⏳"));
  EXPECT_FALSE(s.has("· nobody yet — waiting for the others"));
  room.connected = true;
  s.frames();
  EXPECT_TRUE(s.has("you"));
  EXPECT_TRUE(s.has("· nobody yet — waiting for the others"));
  EXPECT_TRUE(s.has("Encrypted"));

  // Just over the speaking limit of 300, which holds for the user's own entry as well.
  room.own_level = 301.0F;
  room.participants = {{id(2), 800.0F, 1.0F, true}};
  s.in.room_encrypted = false;
  s.frames();
  EXPECT_TRUE(s.has("you 🎤"));
  EXPECT_TRUE(s.has("bob 🔊"));
  EXPECT_FALSE(s.has("· nobody yet — waiting for the others"));
  EXPECT_TRUE(s.has("Not encrypted"));
}

TEST(RoomStrip, OutsideTheRoomListsTheUsersHeardThere) {
  Strip s;
  // No room is set, so the strip lists these ids instead; id(5) has no name and shows as "member".
  std::vector<Uuid> heard = {id(2), id(5)};
  s.in.speakers = &heard;
  s.in.configured_encrypted = false;
  s.frames();
  EXPECT_TRUE(s.has("· bob"));
  EXPECT_TRUE(s.has("· member"));
  EXPECT_TRUE(s.has("Not encrypted"));
  EXPECT_FALSE(s.has("you"));
}

TEST(RoomVolumePopup, OpensFromTheEntryAndSendsTheNewVolume) {
  Strip s;
  RoomUiState room;
  room.connected = true;
  room.participants = {{id(2), 0.0F, 0.333F, true}};
  s.in.room = &room;
  s.frames();
  // The label includes the volume, 0.333 rounded to 33%. The slider writes the same value with a
  // space, "33 %", so the two lookups cannot be confused.
  ASSERT_TRUE(s.driver.click("bob 33%"));
  s.frames(5);
  EXPECT_TRUE(s.has("Volume: bob"));
  const RecordedItem* slider = s.driver.recorder().find("33 %");
  ASSERT_NE(slider, nullptr);
  // A press at the slider's left end moves it to 0.
  RecordedItem left = *slider;
  // Narrowing a copy to two pixels puts the press at the very edge. ImGui clamps a position before
  // the grab's centre to the minimum, so the result is exactly 0 and can be compared without a
  // tolerance.
  left.max_x = left.min_x + 2;
  s.driver.click_at(left);
  s.frames(5);
  auto sent = only<cmd::SetPeerVolume>(s.receiver->drain());
  // Several frames are drawn after the press, yet the command is sent once, not once a frame.
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].user_id, id(2));
  EXPECT_EQ(sent[0].volume, 0.0F);
  // The room's own entry changes at once, without an answer from the backend.
  EXPECT_EQ(room.participants[0].volume, 0.0F);
}

}  // namespace room_controls_test
}  // namespace ravik::gui
