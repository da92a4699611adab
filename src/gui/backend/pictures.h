#pragma once
// Pictures that come from outside (the node, other members) decoded off the loop's own thread:
// on the blocking pool, bounded before a pixel is allocated, and each outcome, picture or
// failure, remembered, so that no picture is decoded twice while its outcome is kept and a
// picture that does not decode is never tried again.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/bytes.h"
#include "gui/backend/events.h"
#include "gui/backend/loop.h"
#include "gui/backend/media_prep.h"

namespace ravik::backend {

// A decode's outcome: the picture, or the decoder's error text.
struct PictureOutcome {
  std::shared_ptr<const RgbaImage> image;
  std::string error;
};

// Outcomes by the content they came from (a hash of the bytes and the limits). Failures cost a
// few bytes each and are kept as long as the entry count allows; pictures are kept while their
// pixels fit the byte budget, the oldest dropped first.
class PictureOutcomes {
 public:
  explicit PictureOutcomes(std::size_t max_entries = 4096, std::uint64_t max_pixel_bytes = std::uint64_t{64} << 20)
      : max_entries_(max_entries), max_pixel_bytes_(max_pixel_bytes) {}
  PictureOutcomes(const PictureOutcomes&) = delete;
  PictureOutcomes& operator=(const PictureOutcomes&) = delete;

  std::optional<PictureOutcome> find(const std::string& key) const;
  void put(const std::string& key, PictureOutcome outcome);
  // How many decodes were run through this table (not answered from it).
  std::uint64_t decodes() const;
  void count_decode();

 private:
  void trim();  // with mutex_ held

  const std::size_t max_entries_;
  const std::uint64_t max_pixel_bytes_;
  mutable std::mutex mutex_;
  std::map<std::string, PictureOutcome> outcomes_;
  std::deque<std::string> order_;  // keys, oldest first
  std::uint64_t pixel_bytes_ = 0;
  std::uint64_t decodes_ = 0;
};

// The process-wide table for the node's pictures (avatars, custom emoji, stickers).
PictureOutcomes& picture_outcomes();

// The key of these bytes decoded within these limits.
std::string picture_key(ByteView bytes, DecodeLimits limits);

// The outcome of these bytes: the remembered one, else decoded on `pool` within `limits` (and
// scaled down to fit `max_side` x `max_side` when that is set and the picture is larger), then
// remembered in `table`.
asio::awaitable<PictureOutcome> decode_remembered(asio::any_io_executor pool, PictureOutcomes& table, Bytes bytes,
                                                  DecodeLimits limits, std::uint32_t max_side = 0);

// The decode, as run on the pool; no wider than `max_width` as well when that is set.
PictureOutcome decode_outcome(ByteView bytes, DecodeLimits limits, std::uint32_t max_side,
                              std::uint32_t max_width = 0);

// Reads the file (refused above `limits.max_bytes` before it is read) or takes the bytes,
// decodes them on the blocking pool and puts the outcome in FilesState under the command's key,
// then asks for a repaint. Runs as a task of its own: the loop goes on meanwhile.
asio::awaitable<void> handle(LoopState& state, command::DecodePicture c);

}  // namespace ravik::backend
