// Blob chunks as a download sees them. The first byte picks the case:
//  even: index and last flag (one byte: index * 2 + last), then one sealed chunk opened with the
//        fixed key; a chunk that opens seals again to the same bytes and opens under no other
//        index or flag;
//  odd:  a declared sealed length (8 bytes) checked by itself; then a blob of one or two chunks
//        sealed here (plaintext length 3 bytes, first index, content byte, damage kind, damage
//        position 3 bytes), damaged or not, and fed to the streaming opener in pieces of the
//        sizes that follow (two bytes each, in units of 64 bytes). Whatever the opener hands out
//        is the blob's plaintext from the first index on; it opens whole exactly when undamaged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "crypto/blob.h"
#include "fuzz_input.h"
#include "fuzz_keys.h"

namespace {

namespace c = ravik::crypto;
using ravik::ByteView;
using ravik::Bytes;
using ravik::fuzz::check;
using ravik::fuzz::kBlobKey;


void one_chunk(ByteView input) {
  if (input.empty()) return;
  const std::uint64_t index = input[0] >> 1;
  const bool last = (input[0] & 1) != 0;
  const ByteView sealed = input.subspan(1);
  const auto plain = c::open_chunk(kBlobKey, index, last, sealed);
  if (!plain) return;
  check(plain->size() + 16 == sealed.size());
  const auto again = c::seal_chunk(kBlobKey, index, last, *plain);
  check(again && ravik::fuzz::same(*again, sealed));
  check(!c::open_chunk(kBlobKey, index, !last, sealed));
  check(!c::open_chunk(kBlobKey, index + 1, last, sealed));
}

void declared_length(std::uint64_t sealed_length, std::uint64_t first_index) {
  const auto d = c::new_blob_decryptor(kBlobKey, sealed_length, first_index);
  if (!d) return;
  check(d->chunks == c::chunk_count(d->plaintext_length) && first_index < d->chunks);
  check(d->plaintext_length + 16 * d->chunks == sealed_length);
}

void stream(ByteView input) {
  if (input.size() < 8 + 9) return;
  declared_length(ravik::get_be(input.data(), 8), input[8] % 4);
  input = input.subspan(8);
  // Up to 64 KiB, or one full chunk and up to 64 KiB more when the top bit is set: the second
  // chunk is where a resumed or split download differs from a whole one.
  const std::uint64_t length = ravik::get_be(input.data(), 3);
  const std::uint64_t n = (length & 0x800000 ? c::BLOB_CHUNK_PLAIN : 0) + (length & 0xFFFF);
  const std::uint8_t content = input[4];
  const std::uint8_t damage = input[5] % 4;  // none, flip a byte, cut short, add bytes
  const std::uint64_t where = ravik::get_be(input.data() + 6, 3);
  const ByteView pieces = input.subspan(9);

  // Every 4 KiB block is told apart by its number, so a block handed out in the wrong place shows.
  Bytes plain(n, content);
  for (std::uint64_t i = 0; i < n; i += 4096) plain[i] = static_cast<std::uint8_t>(i >> 12);
  const std::uint64_t chunks = c::chunk_count(n);
  const std::uint64_t first = input[3] % chunks;
  Bytes blob;
  blob.reserve(n + 16 * chunks + 64);
  for (std::uint64_t i = 0; i < chunks; ++i) {
    const std::uint64_t from = i * c::BLOB_CHUNK_PLAIN;
    const std::uint64_t len = std::min<std::uint64_t>(c::BLOB_CHUNK_PLAIN, n - from);
    auto sealed = c::seal_chunk(kBlobKey, i, i + 1 == chunks, ByteView(plain).subspan(from, len));
    check(sealed.has_value());
    ravik::append(blob, *sealed);
  }
  const std::uint64_t sealed_length = blob.size();
  const std::size_t start = first * c::kBlobChunkSealed;
  std::size_t end = blob.size();
  if (damage == 1) blob[start + where % (end - start)] ^= 0x01;
  if (damage == 2) end = start + where % (end - start);
  if (damage == 3) end = blob.size() + 1 + where % 64;
  blob.resize(std::max(end, blob.size()), 0xA5);
  const ByteView sent = ByteView(blob).subspan(start, end - start);

  auto d = c::new_blob_decryptor(kBlobKey, sealed_length, first);
  check(d.has_value() && d->plaintext_length == n && d->chunks == chunks);
  const ByteView expected = ByteView(plain).subspan(first * c::BLOB_CHUNK_PLAIN);
  Bytes out;
  out.reserve(expected.size());
  bool refused = false;
  ByteView rest = sent;
  std::size_t p = 0;
  while (!rest.empty() && !refused) {
    std::size_t take = rest.size();
    if (p + 1 < pieces.size()) {
      take = std::min<std::size_t>(rest.size(), (std::size_t{pieces[p]} << 8 | pieces[p + 1]) * 64);
      p += 2;
    }
    auto opened = c::blob_decryptor_push(*d, rest.first(take));
    rest = rest.subspan(take);
    if (!opened) {
      refused = true;
    } else {
      ravik::append(out, *opened);
    }
  }
  // Nothing handed out is other than the plaintext at its place.
  check(out.size() <= expected.size() && std::equal(out.begin(), out.end(), expected.begin()));
  auto last = c::blob_decryptor_finish(std::move(*d));
  if (refused) check(!last);
  if (last) {
    ravik::append(out, *last);
    check(ravik::fuzz::same(out, expected));
  }
  check(last.has_value() == (damage == 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView input(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    one_chunk(input);
  } else {
    stream(input);
  }
  return 0;
}
