#pragma once
// The voice room in the conversation's header: the controls row (join, microphone, sound,
// camera, screen, leave), the room strip of who is inside with live marks, and the volume popup
// of one participant.
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "gui/state/capture.h"
#include "gui/state/chat_state.h"
#include "gui/backend/commands.h"

namespace ravik::gui {

// An audio level above this counts as speaking.
inline constexpr float kSpeakingLevel = 300.0F;

// What the view knows about the names of the open conversation's people.
struct ParticipantNames {
  UuidMap<std::string> user_names;
  std::optional<Uuid> conversation_peer;
  std::string conversation_title = "?";
};
// The known name, else the conversation's title for its peer, else "member".
std::string participant_name(const ParticipantNames& names, const Uuid& user_id);
// The names of the open conversation as the chat state holds them.
ParticipantNames participant_names(const ChatState& state, const Uuid& conversation);

// Whether RAVIK_VIDEO_TEST_PATTERN is exactly "1", read afresh.
bool video_test_pattern();

// A picker of low / medium / high; calls `on_change` once and gives true when another was picked.
bool quality_combo(std::string_view salt, std::uint8_t current, const std::function<void(std::uint8_t)>& on_change);

// How the controls start capture threads; tests give their own.
struct CaptureStarters {
  std::function<CaptureHandle(std::shared_ptr<voice::CameraShared>, RepaintRequest)> camera;
  std::function<CaptureHandle(std::shared_ptr<voice::CameraShared>, std::uint64_t, RepaintRequest)> screen;
  std::function<std::vector<std::string>()> monitors;
};
CaptureStarters default_capture_starters();
// Runs the listing on a thread of its own that nobody waits for: dropping the future, as the UI
// thread does with a room's state, never waits for the listing to end (as a future of std::async
// would).
std::shared_future<std::vector<std::string>> list_monitors_apart(std::function<std::vector<std::string>()> list);

void render_room_controls(const Sender<backend::BackendCommand>& commands, std::optional<RoomUiState>& room,
                          const Uuid& conversation, const RepaintRequest& repaint,
                          const CaptureStarters& starters = default_capture_starters());

// The text of a participant in the strip: name, mark and lowered volume.
std::string room_participant_text(const std::string& name, const backend::RoomParticipantEntry& p);

struct RoomStripInput {
  const ParticipantNames* names = nullptr;
  const std::vector<Uuid>* speakers = nullptr;  // heard lately, when not in the room
  std::optional<bool> room_encrypted;            // the room's call mode, when in the room
  bool configured_encrypted = true;
  Rgba accent;
  bool dark = true;
  RoomUiState* room = nullptr;  // only when the user is in this conversation's room
};
void render_room_strip(const Sender<backend::BackendCommand>& commands, const RoomStripInput& input);

void render_room_volume_popup(const ParticipantNames& names, const Uuid& user_id, float& volume,
                              const Sender<backend::BackendCommand>& commands);

// Controls and strip for the open conversation, as the chat view places them.
void render_room_header(ChatState& state, const Sender<backend::BackendCommand>& commands, const Uuid& conversation,
                        const RepaintRequest& repaint);
// The strip alone, while the user is in the conversation's room or others were heard there lately.
bool room_strip_shown(const ChatState& state, const Uuid& conversation);
void render_room_strip_of(ChatState& state, const Sender<backend::BackendCommand>& commands, const Uuid& conversation);

}  // namespace ravik::gui
