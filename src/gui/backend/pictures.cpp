/*
 * Decodes pictures on a blocking pool and keeps the results, failures included. decode_remembered
 * uses the bounded PictureOutcomes table, keyed by content and limits; the DecodePicture handler
 * instead keeps its state in the shared FilesState under the key the window gave. Both reach
 * decode_outcome, which turns an error or a standard exception into an outcome with a text. The
 * handler marks a key as begun before it spawns the task, and the task then sets the picture or
 * forgets the key.
 */
#include "gui/backend/pictures.h"

#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <algorithm>
#include <cstdint>
#include <exception>
#include <fstream>
#include <optional>
#include <system_error>
#include <utility>

#include "base/executor.h"
#include "core/wire/local_copy.h"
#include "core/wire/node_errors.h"
#include "crypto/primitives.h"
#include "gui/backend/files_state.h"

namespace ravik::backend {

// Returns a copy, so nothing inside the table is used after the lock is released; the pixels are
// shared, not copied. A lookup does not change which entry is dropped next.
std::optional<PictureOutcome> PictureOutcomes::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = outcomes_.find(key);
  if (it == outcomes_.end()) return std::nullopt;
  return it->second;
}

void PictureOutcomes::put(const std::string& key, PictureOutcome outcome) {
  std::lock_guard lock(mutex_);
  auto [it, added] = outcomes_.try_emplace(key);
  if (!added) {
    // A replaced outcome gives its pixels back to the count. Its key keeps its place in `order_`,
    // so that each key stands there once.
    if (it->second.image) pixel_bytes_ -= it->second.image->pixels.size();
  } else {
    order_.push_back(key);
  }
  // Counted before the move below, which empties `outcome`.
  if (outcome.image) pixel_bytes_ += outcome.image->pixels.size();
  it->second = std::move(outcome);
  trim();
}

// Drops the oldest keys until both limits hold; put calls it with the mutex held. The last key
// stays even when it is too big alone: with a limit of 100 bytes, a picture of 150 is kept, and
// adding one of 10 then drops the first.
void PictureOutcomes::trim() {
  while ((outcomes_.size() > max_entries_ || pixel_bytes_ > max_pixel_bytes_) && order_.size() > 1) {
    auto it = outcomes_.find(order_.front());
    order_.pop_front();
    if (it == outcomes_.end()) continue;
    if (it->second.image) pixel_bytes_ -= it->second.image->pixels.size();
    outcomes_.erase(it);
  }
}

std::uint64_t PictureOutcomes::decodes() const {
  std::lock_guard lock(mutex_);
  return decodes_;
}

void PictureOutcomes::count_decode() {
  std::lock_guard lock(mutex_);
  ++decodes_;
}

PictureOutcomes& picture_outcomes() {
  static PictureOutcomes table;
  return table;
}

// The limits are part of the key because the same bytes may be refused under small limits and
// decoded under larger ones.
std::string picture_key(ByteView bytes, DecodeLimits limits) {
  return to_hex(crypto::sha256(bytes)) + ":" + std::to_string(limits.max_pixels) + ":" +
         std::to_string(limits.max_bytes);
}

PictureOutcome decode_outcome(ByteView bytes, DecodeLimits limits, std::uint32_t max_side, std::uint32_t max_width) {
  PictureOutcome out;
  try {
    // The size it is shown at, when that is smaller than the picture: a JPEG is decoded no
    // larger than needed for it.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> shown;
    // Zero means no bound. A `max_side` of 400 with a `max_width` of 300 gives 300 wide and 400
    // high; a `max_side` of 0 with a `max_width` of 300 bounds only the width; with both 0 the
    // picture keeps its size.
    const std::uint32_t most_wide = max_width != 0 && (max_side == 0 || max_width < max_side) ? max_width : max_side;
    if (most_wide != 0) {
      Result<ImageHeader> header = read_image_header(bytes);
      const std::uint32_t most_high = max_side != 0 ? max_side : UINT32_MAX;
      // A header that cannot be read is no error yet: the decode below runs without a target size
      // and reports its own result. Pictures already within the bounds are not enlarged.
      if (header.has_value() && (header->width > most_wide || header->height > most_high)) {
        shown = fit_within(header->width, header->height, most_wide, most_high);
      }
    }
    Result<RgbaImage> decoded =
        shown ? decode_image_rgba(bytes, limits, shown->first, shown->second) : decode_image_rgba(bytes, limits);
    if (!decoded.has_value()) {
      out.error = wire::error_text(decoded.error());
      return out;
    }
    RgbaImage image = std::move(*decoded);
    // The decoder may return another size than the one asked for, so the exact size is made here.
    if (shown && (image.width != shown->first || image.height != shown->second)) {
      image = resize_lanczos3(image, shown->first, shown->second);
    }
    out.image = std::make_shared<const RgbaImage>(std::move(image));
  } catch (const std::exception& e) {
    // An allocation the bounds let through may still fail on a small machine.
    out.error = e.what();
  }
  return out;
}

asio::awaitable<PictureOutcome> decode_remembered(asio::any_io_executor pool, PictureOutcomes& table, Bytes bytes,
                                                  DecodeLimits limits, std::uint32_t max_side) {
  // The side is added to the key, since the same picture shrunk to another size is another
  // outcome.
  const std::string key = picture_key(bytes, limits) + ":" + std::to_string(max_side);
  // The lock is not held while decoding, so two callers that both miss will both decode, and the
  // later put replaces the earlier.
  if (auto known = table.find(key)) co_return std::move(*known);
  table.count_decode();
  auto decoding = run_blocking(std::move(pool), [bytes = std::move(bytes), limits, max_side] {
    return decode_outcome(bytes, limits, max_side);
  });
  PictureOutcome outcome = co_await std::move(decoding);
  table.put(key, outcome);
  co_return outcome;
}

namespace {

// The whole file, refused past `most` bytes before anything is read.
Result<Bytes> read_file_within(const std::filesystem::path& path, std::uint64_t most) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return fail(Error(ec.message()));
  if (size > most) return fail(Error("the file is too large for a picture"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error("the file cannot be opened"));
  Bytes bytes(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Catches a file that became shorter after its size was taken.
  if (in.gcount() != static_cast<std::streamsize>(bytes.size())) return fail(Error("short read"));
  return bytes;
}

FilePicture file_picture_of(PictureOutcome outcome) {
  FilePicture p;
  if (outcome.image) {
    p.kind = FilePicture::Kind::kReady;
    p.image = std::move(outcome.image);
  } else {
    p.kind = FilePicture::Kind::kFailed;
    p.error = std::move(outcome.error);
  }
  return p;
}

// Where the picture is: a stored attachment, looked up on the pool, or bytes at hand.
struct PictureSource {
  // When set, the attachment is used and `bytes` is left unread.
  std::optional<wire::FileRef> file;
  std::filesystem::path files_dir;
  Bytes bytes;
};

// None when the attachment has no local copy.
std::optional<PictureOutcome> decode_source(const PictureSource& source, DecodeLimits limits, std::uint32_t max_side,
                                            std::uint32_t max_width) {
  if (!source.file) return decode_outcome(source.bytes, limits, max_side, max_width);
  // Guards the lookup and the reading, whose buffer may fail to allocate; decode_outcome catches
  // its own exceptions.
  try {
    const std::optional<std::filesystem::path> path = wire::local_file_path(source.files_dir, *source.file);
    if (!path) return std::nullopt;
    Result<Bytes> read = read_file_within(*path, limits.max_bytes);
    if (!read.has_value()) return PictureOutcome{nullptr, read.error().text()};
    return decode_outcome(*read, limits, max_side, max_width);
  } catch (const std::exception& e) {
    return PictureOutcome{nullptr, e.what()};
  }
}

asio::awaitable<void> decode_picture_task(asio::any_io_executor pool, std::string key, PictureSource source,
                                          DecodeLimits limits, std::uint32_t max_side, std::uint32_t max_width) {
  auto decoding = run_blocking(std::move(pool), [source = std::move(source), limits, max_side, max_width] {
    std::optional<PictureOutcome> outcome = decode_source(source, limits, max_side, max_width);
    // A photo's file and its pixels at the decoder's size are megabytes freed into this pool
    // thread's heap: handed back now, scrolling through many photos does not keep them.
    ::malloc_trim(0);
    return outcome;
  });
  std::optional<PictureOutcome> outcome = co_await std::move(decoding);
  if (!outcome) {
    // Not on disk (yet): no outcome, so the window may ask once the download is done.
    files_state().forget_file_picture(key);
    co_return;
  }
  // Stored before the repaint, so that the redraw finds the picture or its error.
  files_state().set_file_picture(key, file_picture_of(std::move(*outcome)));
  files_state().repaint_ui();
}

}  // namespace

asio::awaitable<void> handle(LoopState& state, command::DecodePicture c) {
  FilesState& files = files_state();
  // Asked again while known (the window need not have marked it): the outcome stands.
  const std::optional<FilePicture> known = files.file_picture(c.key);
  // A ready or failed picture is not decoded again until its key is forgotten. A key that is
  // marked as decoding goes on, because the window may have set that mark itself before asking.
  if (known && known->kind != FilePicture::Kind::kDecoding) co_return;
  files.begin_file_picture(c.key);
  PictureSource source;
  DecodeLimits limits = kSmallPictureLimits;
  if (auto* file = std::get_if<wire::FileRef>(&c.source)) {
    std::optional<std::filesystem::path> dir = files.files_dir();
    if (!dir) {
      // Without a files directory the mark is taken back, so a later request can start afresh.
      files.forget_file_picture(c.key);
      co_return;
    }
    source.file = *file;
    source.files_dir = std::move(*dir);
    limits = kPhotoLimits;
  } else {
    source.bytes = std::move(std::get<Bytes>(c.source));
  }
  // The handler does not wait for the decoding. The task owns its key and source by value, as the
  // command is gone by the time it finishes.
  asio::co_spawn(state.context.tasks,
                 decode_picture_task(state.context.blocking, std::move(c.key), std::move(source), limits, c.max_side,
                                     c.max_width),
                 asio::detached);
  co_return;
}

}  // namespace ravik::backend
