#pragma once
// A sticker message: it names a server sticker by id rather than carrying the picture.
#include <optional>
#include <string>
#include <string_view>

#include "common/uuid.h"

namespace ravik::wire {

inline constexpr std::string_view kStickerKind = "ravik.sticker.v1";

struct StickerRef {
  common::Uuid id;
  std::optional<common::Uuid> server;  // the server that owns the sticker, when known
  std::string name;
  friend bool operator==(const StickerRef&, const StickerRef&) = default;
};

// Compact JSON with its keys in ascending byte order: id, kind, name, server.
std::string sticker_body(const common::Uuid& server, const common::Uuid& id, std::string_view name);

// None unless the body names the label, reads as a sticker body with that exact kind and an id
// that is a UUID. A missing name is empty; a server that is missing, null or not a UUID is none
// without rejecting the sticker.
std::optional<StickerRef> parse_sticker_body(std::string_view body);

}  // namespace ravik::wire
