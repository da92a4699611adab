#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/voice/room_support.h"
#include "gui/backend/call_commands.h"
#include "membership_support.h"
#include "message_support.h"

namespace ravik::backend::testing {
namespace call_commands_test {

using voice::testing::PlaybackTap;

constexpr double kToneRms = 6000.0 / 1.41421356;

// A backend whose calls use the loopback media server, the test tone as microphone and `tap` as
// speaker.
BackendOptions call_options(const std::shared_ptr<PlaybackTap>& tap) {
  BackendOptions o = eager_sync_options();
  o.room = std::make_shared<voice::RoomOptions>(voice::testing::loopback_room(tap));
  return o;
}

std::optional<RoomParticipantEntry> entry_of(const event::RoomUpdate& update, const Uuid& user) {
  for (const auto& p : update.participants) {
    if (p.user_id == user) return p;
  }
  return std::nullopt;
}

// The next participant list that `want` accepts; earlier ones are passed over.
template <class Want>
event::RoomUpdate update_where(Backend& b, Want want, std::chrono::milliseconds deadline = 30s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    auto update = b.next_of<event::RoomUpdate>(left);
    if (want(update)) return update;
  }
}

// Whether the speaker plays the 440 Hz tone, at least at `least` times its level, in the next
// half second.
bool plays_tone(PlaybackTap& tap, double least = 0.5) {
  const std::size_t mark = tap.count();
  if (!eventually([&] { return tap.count() >= mark + 30; }, 10s)) return false;
  const auto samples = tap.samples_from(mark + 5);
  const double hz = voice::testing::peak_frequency(samples, 200.0, 1000.0, 5.0);
  const double rms = voice::rms_level(samples);
  EXPECT_NEAR(hz, 440.0, 10.0);
  EXPECT_GT(rms, least * kToneRms);
  return hz > 430.0 && hz < 450.0 && rms > least * kToneRms;
}

// Whether a participant list shows `user` connected and heard at half the tone's level at least.
auto loud(const Uuid& user) {
  return [user](const event::RoomUpdate& u) {
    auto e = entry_of(u, user);
    return e && e->connected && e->level > 0.5 * kToneRms;
  };
}

void joins(Backend& b, const Uuid& c, std::optional<bool> encrypted) {
  b.send(command::JoinRoom{c});
  EXPECT_EQ(b.next_of<event::RoomJoined>().conversation_id, c);
  auto connected = b.next_of<event::RoomConnected>();
  EXPECT_EQ(connected.conversation_id, c);
  EXPECT_EQ(connected.encrypted, encrypted);
}

// Alice and Bob with backends of their own on one node, both in the encrypted call of their
// conversation and each hearing the other (which needs each one's signal channel: the other's
// track reaches a side through an offer on it, answered there).
struct TwoInACall {
  ravik::testing::ScopedEnv tone{"RAVIK_VOICE_TEST_TONE", "1"};
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  std::shared_ptr<PlaybackTap> alice_tap = std::make_shared<PlaybackTap>();
  std::shared_ptr<PlaybackTap> bob_tap = std::make_shared<PlaybackTap>();
  Backend alice{call_options(alice_tap)};
  Backend bob{call_options(bob_tap)};
  const Uuid alice_id = sign_up(alice, node, dir.path(), "alice", 1);
  const Uuid bob_id = sign_up(bob, node, dir.path(), "bob", 2);
  const Uuid c = start_between(alice, bob, "bob");

  TwoInACall() {
    joins(alice, c, true);
    joins(bob, c, true);
    update_where(bob, loud(alice_id));
    update_where(alice, loud(bob_id));
  }
};

TEST(BackendCalls, OnlyARoomRunningInTheOtherModeIsJoinedAgain) {
  asio::io_context io;
  auto [event_tx, event_rx] = make_channel<BackendEvent>();
  auto [wake_tx, wake_rx] = make_channel<BackendWake>();
  LoopState state{EmitPair{std::move(event_tx), [] {}}, BackendContext{io.get_executor(), io.get_executor(), {}},
                  nullptr, new_voice_state(), std::nullopt, std::move(wake_tx)};
  const Uuid joined = *common::parse_uuid("1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f");
  const Uuid other = *common::parse_uuid("2c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f");
  struct Case {
    std::uint8_t mode;  // of the joined room: 0 not yet known, 1 encrypted, 2 not
    Uuid conversation;
    bool encrypted;
  };
  // Each of these leaves the room alone; a join would raise the generation.
  const Case cases[] = {{0, joined, true}, {0, joined, false}, {1, joined, true}, {2, joined, false},
                        {1, other, false}, {2, other, true}};
  for (const auto& c : cases) {
    JoinedRoom room;
    room.conversation_id = joined;
    state.voice.room = std::move(room);
    state.voice.room->call_mode->store(c.mode);
    restart_room_for_mode(state, c.conversation, c.encrypted);
    EXPECT_EQ(state.voice.room_generation, 0u) << int(c.mode) << " " << c.encrypted;
    EXPECT_EQ(state.voice.room->conversation_id, joined);
  }
  state.voice.room.reset();
  restart_room_for_mode(state, joined, false);
  EXPECT_EQ(state.voice.room_generation, 0u) << "without a room nothing is joined";
  EXPECT_TRUE(event_rx.drain().empty());
}

TEST(BackendCalls, TwoBackendsTalkMuteDeafenKeepAVolumeAndLeave) {
  TwoInACall call;
  auto& [tone, node, dir, alice_tap, bob_tap, alice, bob, alice_id, bob_id, c] = call;
  EXPECT_TRUE(plays_tone(*bob_tap));
  EXPECT_TRUE(plays_tone(*alice_tap));

  // Alice's microphone off: Bob hears her no more; on again: he does.
  alice.send(command::SetMicOff{true});
  update_where(bob, [&](const event::RoomUpdate& u) {
    auto e = entry_of(u, alice_id);
    return e && e->level < 50.0F;
  });
  alice.send(command::SetMicOff{false});
  update_where(bob, loud(alice_id));

  // Bob's sound off: nothing more is played to him; on again: it is.
  bob.send(command::SetSoundOff{true});
  for (int i = 0; i < 2; ++i) bob.next_of<event::RoomUpdate>();
  const std::size_t silent_from = bob_tap->count();
  for (int i = 0; i < 3; ++i) bob.next_of<event::RoomUpdate>();
  EXPECT_EQ(bob_tap->count(), silent_from);
  bob.send(command::SetSoundOff{false});
  EXPECT_TRUE(plays_tone(*bob_tap));

  // A volume for Alice, kept across Bob's next join.
  bob.send(command::SetPeerVolume{alice_id, 0.5F});
  auto halved = [&](const event::RoomUpdate& u) {
    auto e = entry_of(u, alice_id);
    return e && e->volume == 0.5F;
  };
  update_where(bob, halved);

  // Bob leaves: he is told without a text; Alice's room goes on without him.
  bob.send(command::LeaveRoom{});
  auto left = bob.next_of<event::RoomLeft>();
  EXPECT_EQ(left.conversation_id, c);
  EXPECT_EQ(left.error, std::nullopt);
  update_where(alice, [&](const event::RoomUpdate& u) { return !entry_of(u, bob_id); });
  alice.next_of<event::RoomUpdate>();
  for (const auto& e : alice.pending()) EXPECT_FALSE(std::holds_alternative<event::RoomLeft>(e));

  joins(bob, c, true);
  update_where(bob, halved);
  update_where(bob, [&](const event::RoomUpdate& u) {
    auto e = entry_of(u, alice_id);
    return e && e->connected && e->level > 0.25 * kToneRms;
  });

  // Alice turns call encryption off: both rooms start again unencrypted, hers at once, Bob's
  // when the note reaches him.
  alice.send(command::SetCallEncryption{false, c});
  auto mode = alice.next_of<event::VoiceEncryptionChanged>();
  EXPECT_EQ(mode.conversation_id, c);
  EXPECT_FALSE(mode.encrypted);
  auto note = alice.next_of<event::CallModeNote>();
  EXPECT_EQ(note.author_id, alice_id);
  EXPECT_FALSE(note.encrypted);
  EXPECT_EQ(alice.next_of<event::RoomJoined>().conversation_id, c);
  EXPECT_EQ(alice.next_of<event::RoomConnected>().encrypted, std::optional<bool>(false));
  auto bob_note = bob.next_of<event::CallModeNote>();
  EXPECT_EQ(bob_note.message_id, note.message_id);
  EXPECT_FALSE(bob.next_of<event::VoiceEncryptionChanged>().encrypted);
  EXPECT_EQ(bob.next_of<event::RoomJoined>().conversation_id, c);
  EXPECT_EQ(bob.next_of<event::RoomConnected>().encrypted, std::optional<bool>(false));
  // Her volume at one half is still applied after the restart.
  update_where(bob, [&](const event::RoomUpdate& u) {
    auto e = entry_of(u, alice_id);
    return e && e->connected && e->volume == 0.5F && e->level > 0.25 * kToneRms;
  });
  EXPECT_TRUE(plays_tone(*bob_tap, 0.3));

  alice.send(command::LeaveRoom{});
  bob.send(command::LeaveRoom{});
  EXPECT_EQ(alice.next_of<event::RoomLeft>().error, std::nullopt);
  EXPECT_EQ(bob.next_of<event::RoomLeft>().error, std::nullopt);
}

TEST(BackendCalls, CallSettingsAndMembersWithoutARoom) {
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  Backend alice(eager_sync_options());
  Backend bob(eager_sync_options());
  const Uuid alice_id = sign_up(alice, node, dir.path(), "alice", 1);
  const Uuid bob_id = sign_up(bob, node, dir.path(), "bob", 2);
  const Uuid c = start_between(alice, bob, "bob");
  const Uuid unknown = *common::parse_uuid("7d2e4c1a-5b3f-4a8e-9c6d-1e2f3a4b5c6d");

  // The member list, then the display names that reading it refreshed.
  alice.send(command::FetchConversationMembers{c});
  auto members = alice.next_of<event::ConversationMembers>();
  EXPECT_EQ(members.conversation_id, c);
  std::vector<std::string> ids;
  for (const auto& m : members.members) ids.push_back(m.user_id.to_string());
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want{alice_id.to_string(), bob_id.to_string()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  EXPECT_TRUE(std::holds_alternative<event::DisplayNames>(alice.next()));
  alice.send(command::FetchConversationMembers{unknown});
  EXPECT_FALSE(alice.next_of<event::ErrorText>().text.empty());

  // Without a room: the mode and the note, and no join.
  alice.send(command::SetCallEncryption{false, c});
  auto mode = alice.next_of<event::VoiceEncryptionChanged>();
  EXPECT_FALSE(mode.encrypted);
  auto note = alice.next_of<event::CallModeNote>();
  EXPECT_EQ(note.conversation_id, c);
  EXPECT_EQ(note.author_id, alice_id);
  EXPECT_FALSE(note.encrypted);
  auto seen = bob.next_of<event::CallModeNote>();
  EXPECT_EQ(seen.message_id, note.message_id);
  EXPECT_EQ(seen.author_id, alice_id);
  EXPECT_FALSE(bob.next_of<event::VoiceEncryptionChanged>().encrypted);
  // The node refuses a conversation the user is not in: only the text.
  alice.send(command::SetCallEncryption{true, unknown});
  EXPECT_FALSE(alice.next_of<event::ErrorText>().text.empty());

  // The room switches without a room do nothing at all.
  alice.send(command::SetMicOff{true});
  alice.send(command::SetSoundOff{true});
  alice.send(command::SetCamera{true});
  alice.send(command::SetScreenShare{true});
  alice.send(command::SetPeerVolume{bob_id, 0.2F});
  alice.send(command::LeaveRoom{});
  alice.send(command::FetchNodeInfo{node.address()});
  alice.next_of<event::NodeInfoLoaded>();
  for (const auto& e : alice.pending()) {
    EXPECT_FALSE(std::holds_alternative<event::RoomJoined>(e) || std::holds_alternative<event::ErrorText>(e))
        << e.index();
  }

  // A server's default for new channels: the owner may change it, a plain member may not.
  alice.send(command::CreateServer{"Guild", std::nullopt});
  const Uuid s = alice.next_of<event::ServerCreated>().server_id;
  auto default_of = [&](const event::Servers& list) {
    for (const auto& server : list.servers) {
      if (server.id == s) return std::optional<bool>(server.voice_encrypted_default);
    }
    return std::optional<bool>();
  };
  alice.send(command::SetServerVoiceDefault{false, s});
  EXPECT_EQ(default_of(alice.next_of<event::Servers>()), std::optional<bool>(false));
  alice.send(command::AddServerMember{"bob", s});
  alice.next_of<event::ServerMembers>();
  bob.send(command::AcceptPendingInvites{});
  bob.next_of<event::Servers>();
  bob.send(command::SetServerVoiceDefault{true, s});
  EXPECT_FALSE(bob.next_of<event::ErrorText>().text.empty());
  alice.send(command::RefreshServers{});
  EXPECT_EQ(default_of(alice.next_of<event::Servers>()), std::optional<bool>(false));
}

// A window closed during a call: the backend's end leaves the room and closes its connection
// before the executor the media stack wakes it on goes away.
TEST(BackendCalls, ABackendClosedDuringACallLeavesTheRoomBeforeItEnds) {
  TwoInACall call;
  auto& [tone, node, dir, alice_tap, bob_tap, alice, bob, alice_id, bob_id, c] = call;
  auto in_call = [&] {
    auto names = testnode::sfu_participants(node, c.to_string());
    return std::find(names.begin(), names.end(), "alice") != names.end();
  };
  ASSERT_TRUE(in_call());

  ASSERT_TRUE(alice.close_and_wait(60s));
  // Said while the thread still ran; the media server may take a moment to take it in.
  auto said_leave = [&] {
    auto said = testnode::sfu_signal_messages(node, "alice");
    return std::find(said.begin(), said.end(), R"({"type":"leave"})") != said.end();
  };
  EXPECT_TRUE(eventually(said_leave, 30s));
  EXPECT_TRUE(eventually([&] { return !in_call(); }, 30s));
}

}  // namespace call_commands_test
}  // namespace ravik::backend::testing
