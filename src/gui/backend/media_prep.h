#pragma once
// The media work before a send and after a fetch: images decoded by their content (PNG, JPEG,
// WebP, GIF) within a fixed allocation limit, photos bounded and re-encoded as JPEG with a small
// JPEG thumbnail, avatars cut to a 256 x 256 square, and voice recordings packed as WebM files
// named by their length. Every function here is plain CPU work meant for the blocking pool.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "gui/backend/events.h"

namespace ravik::backend {

// No decode may need more than this for its pixels; the header's size is checked against it
// before any pixel is decoded, so a small file that declares a huge picture costs nothing.
inline constexpr std::uint64_t kDecodeAllocationLimit = std::uint64_t{512} << 20;
// Encoded images are not taken beyond this size (files read from disk are checked before they
// are read).
inline constexpr std::uint64_t kMaxEncodedImageBytes = std::uint64_t{256} << 20;

inline constexpr std::uint32_t kPhotoMaxSide = 2560;
inline constexpr int kPhotoQuality = 75;
inline constexpr std::uint32_t kThumbnailBox = 160;
inline constexpr std::size_t kThumbnailMaxBytes = 32768;
inline constexpr std::uint32_t kAvatarSide = 256;
inline constexpr int kAvatarQuality = 75;

struct PreparedPhoto {
  Bytes jpeg;
  std::optional<Bytes> thumbnail;
};

struct PreparedVoiceMessage {
  std::string name;
  Bytes data;
};

// The picture's size as its header declares it, without decoding any pixel.
struct ImageHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
Result<ImageHeader> read_image_header(ByteView bytes);

// How large a picture may be, checked against its encoded size and its header before a pixel
// is allocated.
struct DecodeLimits {
  std::uint64_t max_pixels = kDecodeAllocationLimit / 4;
  std::uint64_t max_bytes = kMaxEncodedImageBytes;
};
// Pictures that others send and that are shown small or whole: avatars, custom emoji, stickers,
// thumbnails and link-preview pictures.
inline constexpr DecodeLimits kSmallPictureLimits{std::uint64_t{4096} * 4096, std::uint64_t{16} << 20};
// Photos and picture files that others send: far beyond any camera's picture, and each decode
// holds at most 256 MiB of pixels.
inline constexpr DecodeLimits kPhotoLimits{std::uint64_t{8192} * 8192, kMaxEncodedImageBytes};

// RGBA with 8 bits per channel; the format is recognised from the content. A picture past
// `limits` is refused from its header ("gui-media-image-too-large" for its size).
// A JPEG may come out smaller through the decoder's own scaling, but never below `at_least_w` x
// `at_least_h` when those are set: a picture that is shown small costs the memory and time of
// what is shown, not of the whole.
Result<RgbaImage> decode_image_rgba(ByteView bytes, DecodeLimits limits = {}, std::uint32_t at_least_w = 0,
                                    std::uint32_t at_least_h = 0);

// Lanczos filter of radius 3, separable, on RGBA pixels; the result is exactly `width` x
// `height` (each at least 1).
RgbaImage resize_lanczos3(const RgbaImage& image, std::uint32_t width, std::uint32_t height);
// The size that fits into `box_w` x `box_h` with the aspect ratio kept (each side at least 1).
std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t box_w,
                                                   std::uint32_t box_h);

// Baseline JPEG of the pixels with the alpha channel dropped.
Result<Bytes> encode_jpeg(const RgbaImage& image, int quality);

// Scaled to fit 160 x 160, JPEG at quality 70, else 50, else 30: the first of at most 32768 bytes.
std::optional<Bytes> photo_thumbnail(const RgbaImage& image);
// Scaled down to fit 2560 x 2560 when larger, JPEG at quality 75, with its thumbnail.
Result<PreparedPhoto> prepare_photo(const RgbaImage& image);
// Encoded image bytes decoded, then prepare_photo.
Result<PreparedPhoto> prepare_photo_bytes(ByteView bytes);
// "gui-backend-prepare-clipboard-photo-1" when width x height x 4 overflows or passes the byte
// count; extra bytes are ignored.
Result<PreparedPhoto> prepare_clipboard_photo(ByteView rgba, std::uint32_t width, std::uint32_t height);
// For "image/..." types (more than the bare "image/"), the thumbnail of the decoded bytes; none
// otherwise and for anything that does not decode.
std::optional<Bytes> thumbnail_for_file(ByteView bytes, std::string_view mime);
// The centred square (offsets rounded down) scaled to 256 x 256, as JPEG at quality 75.
Result<Bytes> prepare_avatar(ByteView file_bytes);
// The recording as a WebM Opus file, named "Voice message (m:ss).webm" in the current language.
Result<PreparedVoiceMessage> prepare_voice_message(std::span<const std::int16_t> samples);

// The whole file, refused above kMaxEncodedImageBytes before anything is read.
Result<Bytes> read_image_file(const std::string& path);

}  // namespace ravik::backend
