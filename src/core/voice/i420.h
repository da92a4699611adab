#pragma once
// I420 pictures and the RGBA -> I420 conversion that outgoing video goes through.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.h"

namespace ravik::voice {

// Planar 4:2:0: a full-size luma plane and two quarter-size chroma planes, rows without padding.
// Frames made by this layer always have even width and height of at least 2.
struct I420Frame {
  Bytes y;  // width * height
  Bytes u;  // (width / 2) * (height / 2)
  Bytes v;  // (width / 2) * (height / 2)
  std::size_t width = 0;
  std::size_t height = 0;

  // Whether the planes hold at least the bytes that width and height call for.
  bool planes_fit() const;

  friend bool operator==(const I420Frame&, const I420Frame&) = default;
};

// Point-samples an RGBA picture (4 bytes a pixel, alpha ignored) down by the whole step that
// brings its width within `width_limit`, and converts it with the BT.601 limited-range integer
// formulas. Nothing for a picture under 2 x 2, a buffer short of width * height * 4 bytes, or a
// reduced size under 2 x 2. Odd reduced sizes lose their last column or row.
std::optional<I420Frame> rgba_to_i420_scaled(std::uint32_t width, std::uint32_t height, ByteView rgba,
                                             std::uint32_t width_limit);

// The same whole-step point sampling for a frame that is I420 already; the frame comes back
// unchanged when it fits the limit, would shrink to 1 pixel, or its planes are short.
I420Frame downscale_i420(I420Frame frame, std::uint32_t width_limit);

}  // namespace ravik::voice
