/*
 * Recognises and writes the small JSON bodies that announce a key change or a switch of call
 * encryption. Parsing yields a plain yes or no, or an optional, so a body that does not fit is
 * simply not a note and no error reaches the caller.
 */
#include "core/wire/notes.h"

#include <array>

#include "core/wire/content_read.h"
#include "core/wire/markers.h"

namespace ravik::wire {
namespace {

// These names must stay in step with the members read in parse_voice_mode_note.
constexpr std::array<std::string_view, 2> kVoiceModeFields{"kind", "encrypted"};

}  // namespace

bool is_key_change_note(std::string_view body) {
  auto k = parse_kind_only(body);
  return k && k->kind == kKeyChangeKind;
}

VoiceModeNote voice_mode_note(bool encrypted) { return VoiceModeNote{.encrypted = encrypted}; }

std::string voice_mode_note_json(const VoiceModeNote& note) {
  return "{\"kind\":" + json_quoted(note.kind) + ",\"encrypted\":" + (note.encrypted ? "true" : "false") +
         "}";
}

std::optional<VoiceModeNote> parse_voice_mode_note(std::string_view body) {
  // Naming the label is only a first filter, as it can occur outside "kind"; the comparison after
  // the read settles it.
  if (!mentions_label(body, kVoiceModeKind)) return std::nullopt;
  auto note = read_content_record<VoiceModeNote>(body, "VoiceModeNote", kVoiceModeFields,
                                                 [](const ContentFields& f) -> Result<VoiceModeNote> {
                                                   VoiceModeNote n;
                                                   n.kind = TRY(f.str("kind"));
                                                   n.encrypted = TRY(f.boolean("encrypted"));
                                                   return n;
                                                 });
  if (!note || note->kind != kVoiceModeKind) return std::nullopt;
  return note;
}

}  // namespace ravik::wire
