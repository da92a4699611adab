#pragma once
// Notes that members see as events rather than messages: the sender's account key changed, or
// call encryption of the conversation was switched on or off.
#include <optional>
#include <string>
#include <string_view>

namespace ravik::wire {

inline constexpr std::string_view kKeyChangeKind = "ravik.keychange.v1";
inline constexpr std::string_view kVoiceModeKind = "ravik.voicemode.v1";

// The whole key-change notice: nothing but its kind.
inline constexpr std::string_view kKeyChangeNote = R"({"kind":"ravik.keychange.v1"})";

// True when the body reads as a record with just a text "kind" (other members skipped) and
// that kind is exactly the key-change label.
bool is_key_change_note(std::string_view body);

struct VoiceModeNote {
  std::string kind = std::string(kVoiceModeKind);
  // true: calls are end-to-end encrypted again; false: no longer encrypted.
  bool encrypted = false;
  friend bool operator==(const VoiceModeNote&, const VoiceModeNote&) = default;
};

VoiceModeNote voice_mode_note(bool encrypted);
// Compact JSON: "kind", then "encrypted".
std::string voice_mode_note_json(const VoiceModeNote& note);
// None unless the body names the label, reads as the record and its kind is exactly the label.
std::optional<VoiceModeNote> parse_voice_mode_note(std::string_view body);

}  // namespace ravik::wire
