#pragma once
// Which tile of the call video a picture belongs to: a participant and a source kind.
#include <cstddef>
#include <cstdint>

#include "common/uuid.h"
#include "core/wire/uuid_hash.h"

namespace ravik::gui {

enum class VideoKind : std::uint8_t { ScreenShare = 1, Camera = 2, NoVideo = 255 };

// The nil user id stands for the user of this program.
struct VideoKey {
  common::Uuid user_id;
  VideoKind kind = VideoKind::Camera;
  friend bool operator==(const VideoKey&, const VideoKey&) = default;
};

struct VideoKeyHash {
  std::size_t operator()(const VideoKey& k) const noexcept {
    return wire::UuidHash{}(k.user_id) * 31 + static_cast<std::size_t>(k.kind);
  }
};

}  // namespace ravik::gui
