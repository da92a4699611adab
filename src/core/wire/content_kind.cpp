/*
 * Sorts a message body by its "kind" label and hands it to the reader for that kind. Lookups in
 * both directions scan one table, body_kind reads only the label, and read_content builds on
 * body_kind before the chosen reader parses the same body again. Failures are part of the result:
 * a foreign label is plain text, a family label missing from the table is UnknownKind, and a known
 * label with a bad record is Unreadable.
 */
#include "core/wire/content_kind.h"

#include <array>

#include <nlohmann/json.hpp>

#include "core/wire/json_read.h"

namespace ravik::wire {
namespace {

// A new ContentKind needs a row here and a case in read_content. The size is written out, so one
// row too few still compiles and leaves a zeroed entry: File with an empty label.
constexpr std::array<ContentKindInfo, 16> kKinds{{
    {ContentKind::File, kFileKind, true},
    {ContentKind::LegacyFile, kLegacyFileKind, true},
    {ContentKind::LegacyImage, kLegacyImageKind, true},
    {ContentKind::Forward, kForwardKind, true},
    {ContentKind::Sticker, kStickerKind, true},
    {ContentKind::Reply, kReplyKind, true},
    {ContentKind::Edit, kEditKind, false},
    {ContentKind::Delete, kDeleteKind, false},
    {ContentKind::Reaction, kReactionKind, false},
    {ContentKind::KeyChange, kKeyChangeKind, false},
    {ContentKind::VoiceMode, kVoiceModeKind, false},
    {ContentKind::Preview, common::kPreviewKind, false},
    {ContentKind::Call, crypto::kCallEnvelopeKind, false},
    {ContentKind::Camera, "ravik.camera.v1", false},
    {ContentKind::ScreenShare, "ravik.screen_share.v1", false},
    {ContentKind::Ring, "ravik.ring.v1", true},
}};

// The "kind" text of a body that is one JSON object with exactly one text "kind".
std::optional<std::string> kind_of(std::string_view body) {
  // A body that is not JSON, is not an object or lacks a text "kind" fails here, and kind_of turns
  // each of these into none.
  auto kind = read_body<std::string>(body, [](const nlohmann::json& v) -> Result<std::string> {
    const Object o = TRY(Object::open(v, "Marker"));
    return o.str("kind");
  });
  if (!kind) return std::nullopt;
  return std::move(*kind);
}

}  // namespace

std::span<const ContentKindInfo> content_kinds() { return kKinds; }

std::string_view kind_label(ContentKind kind) {
  for (const auto& k : kKinds) {
    if (k.kind == kind) return k.label;
  }
  return {};
}

std::optional<ContentKind> kind_from_label(std::string_view label) {
  for (const auto& k : kKinds) {
    if (k.label == label) return k.kind;
  }
  return std::nullopt;
}

BodyKind body_kind(std::string_view body) {
  auto kind = kind_of(body);
  // The prefix is tested before the table, so "note.v1" is plain text while "ravik.file.v9" gets
  // past this line, finds no row and becomes UnknownKind with its label kept.
  if (!kind || !kind->starts_with(kKindPrefix)) return PlainText{};
  if (auto known = kind_from_label(*kind)) return *known;
  return UnknownKind{std::move(*kind)};
}

namespace {

// The reader's record, or Unreadable when the body does not read as it.
template <class T>
Content or_unreadable(std::optional<T> record, ContentKind kind) {
  if (record) return std::move(*record);
  return Unreadable{kind};
}

}  // namespace

Content read_content(std::string_view body) {
  const BodyKind which = body_kind(body);
  if (std::holds_alternative<PlainText>(which)) return PlainText{};
  if (const auto* unknown = std::get_if<UnknownKind>(&which)) return *unknown;
  // PlainText and UnknownKind have already returned, so the variant must hold a ContentKind and
  // std::get cannot throw.
  const ContentKind kind = std::get<ContentKind>(which);
  switch (kind) {
    case ContentKind::File:
      return or_unreadable(parse_file_ref(body), kind);
    case ContentKind::LegacyFile:
    case ContentKind::LegacyImage:
      // Both legacy labels share one check; the kind in the result comes from the label matched
      // above.
      if (is_legacy_attachment(body)) return LegacyAttachment{kind};
      return Unreadable{kind};
    case ContentKind::Forward:
      return or_unreadable(parse_forwarded(body), kind);
    case ContentKind::Sticker:
      return or_unreadable(parse_sticker_body(body), kind);
    case ContentKind::Reply:
      return or_unreadable(parse_reply_marker(body), kind);
    case ContentKind::Edit:
      return or_unreadable(parse_edit_marker(body), kind);
    case ContentKind::Delete:
      return or_unreadable(parse_delete_marker(body), kind);
    case ContentKind::Reaction:
      return or_unreadable(parse_reaction_marker(body), kind);
    case ContentKind::KeyChange:
      if (is_key_change_note(body)) return LabelOnly{kind};
      return Unreadable{kind};
    case ContentKind::VoiceMode:
      return or_unreadable(parse_voice_mode_note(body), kind);
    case ContentKind::Preview:
      return or_unreadable(common::parse_preview_message(body), kind);
    case ContentKind::Call:
      return or_unreadable(crypto::decode_call_signal(body), kind);
    case ContentKind::Camera:
    case ContentKind::ScreenShare:
    case ContentKind::Ring:
      // Nothing beyond the label is read for these three, so their other fields cannot make the
      // body Unreadable.
      return LabelOnly{kind};
  }
  return Unreadable{kind};
}

}  // namespace ravik::wire
