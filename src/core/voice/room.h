#pragma once
// A joined call room: the handle through which the backend reaches the running room (its
// control channel, the switches and stores the media tasks read), and the room task that
// restores the saved volumes, joins the media server, announces presence, reports the
// participants every 300 ms, follows the call's media key and leaves on request or on
// connection loss.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/timeout.h"
#include "common/uuid.h"
#include "core/session/media_join.h"
#include "core/session/session.h"
#include "core/voice/mesh_call.h"
#include "core/voice/mixer.h"
#include "core/voice/sfu_media.h"
#include "core/voice/video_receive.h"
#include "core/voice/video_source.h"
#include "crypto/signaling.h"

namespace ravik::voice {

// Leave the room.
struct LeaveRequest {};
using RoomControl = std::variant<crypto::CallSignal, LeaveRequest>;

struct RoomParticipant {
  UserId user_id;
  float level = 0.0F;  // peak since the previous list
  float gain = 1.0F;
  bool active = false;  // heard within the last 3 s; in a mesh room: its link is connected
  friend bool operator==(const RoomParticipant&, const RoomParticipant&) = default;
};

// What the room task tells the backend loop; the wake context adds the room id and the
// generation of the join.
namespace room_report {
struct Joined {};
struct Participants {
  std::vector<RoomParticipant> participants;
  float own_level = 0.0F;
};
struct Ended {
  std::optional<std::string> error;  // already translated
};
}  // namespace room_report
using RoomReport = std::variant<room_report::Joined, room_report::Participants, room_report::Ended>;
// Sends one report; drops it when the receiver is gone.
using RoomWake = std::function<void(RoomReport)>;

// What a caller may set besides the room's own arguments; tests shorten the periods.
struct RoomOptions {
  session::MediaJoinOptions join;
  MediaDevices devices;
  Duration presence_period = std::chrono::seconds(8);
  Duration tick_period = std::chrono::milliseconds(300);
  // Which of the loop's events is looked at first in a round; uniformly random when empty.
  std::function<std::size_t()> first_event;
  // The direct links of a room on a node without a media server.
  MeshOptions mesh;
};

using ByteFlag = std::shared_ptr<std::atomic<std::uint8_t>>;

struct RoomHandle {
  Sender<RoomControl> control;
  Flag muted;
  Flag muted_before_deafen;
  Flag deafened;
  std::shared_ptr<PeerGains> gains;
  session::SessionPtr session;
  std::shared_ptr<CameraShared> camera;
  std::shared_ptr<CameraShared> screen;
  ByteFlag media_encrypted;  // 0 undecided, 1 encrypted, 2 not encrypted
  std::shared_ptr<RoomVideoSlot> video = std::make_shared<RoomVideoSlot>();  // remote pictures, once the media run
  UserId room_id;
  asio::any_io_executor executor;  // where the handle's small tasks run
  // Closes once the room task is over, its connections closed. Until then the media stack's
  // threads may still wake the task on `executor`, which must outlive that.
  std::shared_ptr<Receiver<std::monostate>> task_over{};
};

// Creates the handle and starts the detached room task.
RoomHandle spawn_room(asio::any_io_executor executor, session::SessionPtr session, UserId room_id,
                      std::vector<UserId> initial_participants, RoomWake wake, RoomOptions options = {});

// Puts the leave request on the control channel; nothing once the task has ended.
void leave(RoomHandle& room);
// Hands a call signal of this room to the task; dropped once the task has ended.
void deliver_signal(RoomHandle& room, crypto::CallSignal signal);
// The call mode once the task knows it.
std::optional<bool> media_encryption(const RoomHandle& room);

// The switches. Switching the microphone on also turns the sound back on; switching the sound
// off mutes the microphone and remembers whether it was muted, switching it on restores that.
void set_muted(RoomHandle& room, bool off);
void set_deafened(RoomHandle& room, bool off);
void copy_room_flags(RoomHandle& to, const RoomHandle& from);
// Applies the volume at once and saves the whole map in the background.
void set_peer_volume(RoomHandle& room, UserId user, float volume);
// Switch a source and post its marker into the conversation; nothing when already so.
void set_camera(RoomHandle& room, bool on);
void set_screen_share(RoomHandle& room, bool on);

// The marker texts posted when a source is switched.
std::string camera_marker(bool on);
std::string screen_share_marker(bool sharing);

// Sends the signal into the conversation as an ordinary encrypted message; a failure is only
// logged.
asio::awaitable<void> send_call_signal(crypto::CallSignal signal, session::SessionPtr session, UserId conversation_id);

}  // namespace ravik::voice
