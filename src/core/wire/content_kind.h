#pragma once
// Message bodies that are not plain text: a JSON object whose "kind" is a label
// "ravik.<word>.v<n>". The table of every label the client writes or reads, the recognition of a
// body's kind, and the dispatch of a body to the reader of its kind.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/link_preview.h"
#include "core/wire/file_ref.h"
#include "core/wire/forward.h"
#include "core/wire/markers.h"
#include "core/wire/notes.h"
#include "core/wire/sticker.h"
#include "crypto/signaling.h"

namespace ravik::wire {

enum class ContentKind : std::uint8_t {
  File,         // "ravik.file.v2"
  LegacyFile,   // "ravik.file.v1"
  LegacyImage,  // "ravik.image.v1"
  Forward,      // "ravik.forward.v1"
  Sticker,      // "ravik.sticker.v1"
  Reply,        // "ravik.reply.v1"
  Edit,         // "ravik.edit.v1"
  Delete,       // "ravik.delete.v1"
  Reaction,     // "ravik.reaction.v1"
  KeyChange,    // "ravik.keychange.v1"
  VoiceMode,    // "ravik.voicemode.v1"
  Preview,      // "ravik.preview.v1"
  Call,         // "ravik.call.v1"
  Camera,       // "ravik.camera.v1"
  ScreenShare,  // "ravik.screen_share.v1"
  Ring,         // "ravik.ring.v1"
};

// Every label starts with this; a kind outside the family is plain text.
inline constexpr std::string_view kKindPrefix = "ravik.";

struct ContentKindInfo {
  ContentKind kind;
  std::string_view label;
  bool visible;  // recipients see it as a message (and are notified of it)
};

// The whole table, one row per kind.
std::span<const ContentKindInfo> content_kinds();
std::string_view kind_label(ContentKind kind);
// The kind of a label, compared byte for byte; none for a label not in the table.
std::optional<ContentKind> kind_from_label(std::string_view label);

// What a body is by its "kind" alone.
struct PlainText {
  friend bool operator==(const PlainText&, const PlainText&) = default;
};
// A label of the family that this client does not know: another kind, or a version of a known
// kind that came later. Such a body is neither text nor any record; it is not shown.
struct UnknownKind {
  std::string label;
  friend bool operator==(const UnknownKind&, const UnknownKind&) = default;
};
using BodyKind = std::variant<PlainText, ContentKind, UnknownKind>;

// Plain text unless the whole body is one JSON object with a single text "kind" that begins with
// kKindPrefix.
BodyKind body_kind(std::string_view body);

// A body sent by an earlier version with one of the legacy attachment kinds.
struct LegacyAttachment {
  ContentKind kind;
  friend bool operator==(const LegacyAttachment&, const LegacyAttachment&) = default;
};
// A known kind of which this client uses only the label: key-change notices, rings, and the
// camera and screen-sharing switches that it writes but does not read.
struct LabelOnly {
  ContentKind kind;
  friend bool operator==(const LabelOnly&, const LabelOnly&) = default;
};
// A body that names a known kind whose record does not read (a file with a bad key, a reaction
// without "add", a call envelope without a valid signal); no reader can use it.
struct Unreadable {
  ContentKind kind;
  friend bool operator==(const Unreadable&, const Unreadable&) = default;
};

using Content =
    std::variant<PlainText, FileRef, LegacyAttachment, Forwarded, StickerRef, ReplyMarker,
                 EditMarker, DeleteMarker, ReactionMarker, VoiceModeNote, common::PreviewMarker,
                 crypto::CallSignal, LabelOnly, UnknownKind, Unreadable>;

// The body through the reader of its kind.
Content read_content(std::string_view body);

}  // namespace ravik::wire
