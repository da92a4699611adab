#include "core/wire/content_kind.h"

#include <array>

#include <nlohmann/json.hpp>

#include "core/wire/json_read.h"

namespace ravik::wire {
namespace {

constexpr std::array<ContentKindInfo, 16> kKinds{{
    {ContentKind::File, kFileKind, true},
    {ContentKind::LegacyFile, kLegacyFileKind, true},
    {ContentKind::LegacyImage, kLegacyImageKind, true},
    {ContentKind::Forward, "ravik.forward.v1", true},
    {ContentKind::Sticker, "ravik.sticker.v1", true},
    {ContentKind::Reply, "ravik.reply.v1", true},
    {ContentKind::Edit, "ravik.edit.v1", false},
    {ContentKind::Delete, "ravik.delete.v1", false},
    {ContentKind::Reaction, "ravik.reaction.v1", false},
    {ContentKind::KeyChange, "ravik.keychange.v1", false},
    {ContentKind::VoiceMode, "ravik.voicemode.v1", false},
    {ContentKind::Preview, common::kPreviewKind, false},
    {ContentKind::Call, crypto::kCallEnvelopeKind, false},
    {ContentKind::Camera, "ravik.camera.v1", false},
    {ContentKind::ScreenShare, "ravik.screen_share.v1", false},
    {ContentKind::Ring, "ravik.ring.v1", true},
}};

// The "kind" text of a body that is one JSON object with exactly one text "kind".
std::optional<std::string> kind_of(std::string_view body) {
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
  if (!kind || !kind->starts_with(kKindPrefix)) return PlainText{};
  if (auto known = kind_from_label(*kind)) return *known;
  return UnknownKind{std::move(*kind)};
}

Content read_content(std::string_view body) {
  const BodyKind which = body_kind(body);
  if (std::holds_alternative<PlainText>(which)) return PlainText{};
  if (const auto* unknown = std::get_if<UnknownKind>(&which)) return *unknown;
  const ContentKind kind = std::get<ContentKind>(which);
  switch (kind) {
    case ContentKind::File:
      if (auto f = parse_file_ref(body)) return std::move(*f);
      return Unreadable{kind};
    case ContentKind::LegacyFile:
    case ContentKind::LegacyImage:
      if (is_legacy_attachment(body)) return LegacyAttachment{kind};
      return Unreadable{kind};
    case ContentKind::Preview:
      if (auto p = common::parse_preview_message(body)) return std::move(*p);
      return Unreadable{kind};
    case ContentKind::Call:
      if (auto signal = crypto::decode_call_signal(body)) return std::move(*signal);
      return Unreadable{kind};
    case ContentKind::Forward:
    case ContentKind::Sticker:
    case ContentKind::Reply:
    case ContentKind::Edit:
    case ContentKind::Delete:
    case ContentKind::Reaction:
    case ContentKind::KeyChange:
    case ContentKind::VoiceMode:
    case ContentKind::Camera:
    case ContentKind::ScreenShare:
    case ContentKind::Ring:
      return OtherKind{kind};
  }
  return OtherKind{kind};
}

}  // namespace ravik::wire
