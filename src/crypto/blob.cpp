#include "crypto/blob.h"

#include <array>
#include <string>
#include <string_view>

#include "i18n/i18n.h"

namespace ravik::crypto {

namespace {

// Names the chunk format and its version; every client that opens another's blobs uses it.
constexpr std::string_view kBlobLabel = "ravik.blob.v1";
static_assert(kBlobLabel.size() == 13);

constexpr std::size_t kChunkTag = 16;

std::array<std::uint8_t, 12> chunk_nonce(std::uint64_t index) {
  std::array<std::uint8_t, 12> nonce{};
  put_be(nonce.data() + 4, index, 8);
  return nonce;
}

std::array<std::uint8_t, 22> chunk_aad(std::uint64_t index, bool last) {
  std::array<std::uint8_t, 22> aad{};
  for (std::size_t i = 0; i < kBlobLabel.size(); ++i) aad[i] = static_cast<std::uint8_t>(kBlobLabel[i]);
  put_be(aad.data() + 13, index, 8);
  aad[21] = last ? 1 : 0;
  return aad;
}

bool sealed_chunk_fits(ByteView sealed) { return sealed.size() >= kChunkTag && sealed.size() <= kBlobChunkSealed; }

// Opens one chunk and appends its plaintext to `out`; on failure `out` is left as it was.
bool open_into(AesGcmKey& key, std::uint64_t index, bool last, ByteView sealed, Bytes& out) {
  if (!sealed_chunk_fits(sealed)) return false;
  const std::size_t start = out.size();
  out.resize(start + sealed.size() - kChunkTag);
  const auto nonce = chunk_nonce(index);
  const auto aad = chunk_aad(index, last);
  if (!key.open(nonce, aad, sealed, out.data() + start)) {
    wipe(out.data() + start, out.size() - start);
    out.resize(start);
    return false;
  }
  return true;
}

}  // namespace

namespace blob {

Result<BlobKey> new_key() {
  // The operating system's generator behind libsodium does not report failure (it aborts).
  return random_secret(kBlobKeySize);
}

}  // namespace blob

std::uint64_t chunk_count(std::uint64_t plaintext_length) {
  if (plaintext_length == 0) return 1;
  return plaintext_length / BLOB_CHUNK_PLAIN + (plaintext_length % BLOB_CHUNK_PLAIN != 0 ? 1 : 0);
}

Result<Bytes> seal_chunk(ByteView key, std::uint64_t index, bool last, ByteView plaintext) {
  if (plaintext.size() > BLOB_CHUNK_PLAIN || (!last && plaintext.size() != BLOB_CHUNK_PLAIN)) {
    return fail(format_message(i18n::current_language(), "crypto-blob-seal-chunk-1",
                               {{"plaintext", std::to_string(plaintext.size())}}));
  }
  if (key.size() != kBlobKeySize) return fail(std::string(tr("crypto-blob-seal-chunk-2")));
  auto gcm = AesGcmKey::create(key);
  if (!gcm) return fail(std::string(tr("crypto-blob-seal-chunk-3")));
  Bytes out(plaintext.size() + kChunkTag);
  const auto nonce = chunk_nonce(index);
  const auto aad = chunk_aad(index, last);
  if (!gcm->seal(nonce, aad, plaintext, out.data())) return fail(std::string(tr("crypto-blob-seal-chunk-3")));
  return out;
}

std::optional<Bytes> open_chunk(ByteView key, std::uint64_t index, bool last, ByteView sealed) {
  if (!sealed_chunk_fits(sealed) || key.size() != kBlobKeySize) return std::nullopt;
  auto gcm = AesGcmKey::create(key);
  if (!gcm) return std::nullopt;
  Bytes out;
  if (!open_into(*gcm, index, last, sealed, out)) return std::nullopt;
  return out;
}

std::optional<BlobDecryptor> new_blob_decryptor(ByteView key, std::uint64_t sealed_length,
                                                std::uint64_t first_index) {
  if (key.size() != kBlobKeySize) return std::nullopt;
  if (sealed_length < kChunkTag) return std::nullopt;
  std::uint64_t n = 0;
  if (sealed_length < kBlobChunkSealed) {
    n = sealed_length - kChunkTag;
  } else {
    const std::uint64_t q = sealed_length / kBlobChunkSealed;
    const std::uint64_t r = sealed_length % kBlobChunkSealed;
    // After full chunks, a last chunk of 16 bytes or less would hold no plaintext.
    if (r >= 1 && r <= kChunkTag) return std::nullopt;
    n = q * BLOB_CHUNK_PLAIN + (r == 0 ? 0 : r - kChunkTag);
  }
  const std::uint64_t chunks = chunk_count(n);
  if (first_index >= chunks) return std::nullopt;
  auto gcm = AesGcmKey::create(key);
  if (!gcm) return std::nullopt;
  return BlobDecryptor{std::move(*gcm), {}, n, first_index, chunks, false};
}

std::optional<Bytes> blob_decryptor_push(BlobDecryptor& d, ByteView data) {
  if (d.spent) return std::nullopt;
  Bytes out;
  ByteView rest = data;
  // Full chunks are opened straight from the caller's bytes; only a chunk split across calls is
  // gathered in the buffer first.
  while (d.next_index + 1 < d.chunks) {
    ByteView chunk;
    if (!d.buffer.empty()) {
      const std::size_t need = kBlobChunkSealed - d.buffer.size();
      if (rest.size() < need) break;
      append(d.buffer, rest.first(need));
      rest = rest.subspan(need);
      chunk = d.buffer;
    } else {
      if (rest.size() < kBlobChunkSealed) break;
      chunk = rest.first(kBlobChunkSealed);
      rest = rest.subspan(kBlobChunkSealed);
    }
    if (out.empty()) out.reserve(BLOB_CHUNK_PLAIN * (1 + rest.size() / kBlobChunkSealed));
    const bool ok = open_into(d.key, d.next_index, false, chunk, out);
    d.buffer.clear();
    if (!ok) {
      // The failed chunk's bytes are gone and the index stays: nothing after it can open.
      d.spent = true;
      wipe(out.data(), out.size());
      return std::nullopt;
    }
    ++d.next_index;
  }
  // Only the last chunk is left to gather: bytes beyond its sealed length can never open, so a
  // sender that keeps going ends the blob now rather than being buffered without end. The chunks
  // already opened are sound and still go to the caller; finish fails.
  if (d.next_index + 1 == d.chunks) {
    const std::uint64_t last = d.plaintext_length - d.next_index * BLOB_CHUNK_PLAIN + kChunkTag;
    if (d.buffer.size() + rest.size() > last) {
      d.spent = true;
      d.buffer.clear();
      d.buffer.shrink_to_fit();
      return out;
    }
  }
  append(d.buffer, rest);
  return out;
}

std::optional<Bytes> blob_decryptor_finish(BlobDecryptor&& decryptor) {
  BlobDecryptor d = std::move(decryptor);
  if (d.spent || d.next_index + 1 != d.chunks) return std::nullopt;
  const std::uint64_t expected = d.plaintext_length - d.next_index * BLOB_CHUNK_PLAIN + kChunkTag;
  if (d.buffer.size() != expected) return std::nullopt;
  Bytes out;
  if (!open_into(d.key, d.next_index, true, d.buffer, out)) return std::nullopt;
  return out;
}

}  // namespace ravik::crypto
