#include "crypto/blob.h"

#include <algorithm>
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

// Opens one chunk into `out`, which has room for its plaintext.
bool open_at(AesGcmKey& key, std::uint64_t index, bool last, ByteView sealed, std::uint8_t* out) {
  if (!sealed_chunk_fits(sealed)) return false;
  const auto nonce = chunk_nonce(index);
  const auto aad = chunk_aad(index, last);
  if (!key.open(nonce, aad, sealed, out)) {
    wipe(out, sealed.size() - kChunkTag);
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

Result<void> seal_chunk_into(AesGcmKey& key, std::uint64_t index, bool last, ByteView plaintext, Bytes& out) {
  if (plaintext.size() > BLOB_CHUNK_PLAIN || (!last && plaintext.size() != BLOB_CHUNK_PLAIN)) {
    return fail(format_message(i18n::current_language(), "crypto-blob-seal-chunk-1",
                               {{"plaintext", std::to_string(plaintext.size())}}));
  }
  out.resize(plaintext.size() + kChunkTag);
  const auto nonce = chunk_nonce(index);
  const auto aad = chunk_aad(index, last);
  if (!key.seal(nonce, aad, plaintext, out.data())) return fail(std::string(tr("crypto-blob-seal-chunk-3")));
  return {};
}

Result<Bytes> seal_chunk(ByteView key, std::uint64_t index, bool last, ByteView plaintext) {
  if (plaintext.size() > BLOB_CHUNK_PLAIN || (!last && plaintext.size() != BLOB_CHUNK_PLAIN)) {
    return fail(format_message(i18n::current_language(), "crypto-blob-seal-chunk-1",
                               {{"plaintext", std::to_string(plaintext.size())}}));
  }
  if (key.size() != kBlobKeySize) return fail(std::string(tr("crypto-blob-seal-chunk-2")));
  auto gcm = AesGcmKey::create(key);
  if (!gcm) return fail(std::string(tr("crypto-blob-seal-chunk-3")));
  Bytes out;
  TRY(seal_chunk_into(*gcm, index, last, plaintext, out));
  return out;
}

std::optional<Bytes> open_chunk(ByteView key, std::uint64_t index, bool last, ByteView sealed) {
  if (!sealed_chunk_fits(sealed) || key.size() != kBlobKeySize) return std::nullopt;
  auto gcm = AesGcmKey::create(key);
  if (!gcm) return std::nullopt;
  Bytes out(sealed.size() - kChunkTag);
  if (!open_at(*gcm, index, last, sealed, out.data())) return std::nullopt;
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

bool blob_decryptor_push_into(BlobDecryptor& d, ByteView data, Bytes& out) {
  if (d.spent) return false;
  ByteView rest = data;
  // The chunks these bytes complete, the last one aside: the output is sized once for all of them.
  std::uint64_t complete = 0;
  if (d.next_index + 1 < d.chunks) {
    const std::uint64_t have = d.buffer.size() + rest.size();
    complete = std::min<std::uint64_t>(have / kBlobChunkSealed, d.chunks - 1 - d.next_index);
  }
  out.resize(static_cast<std::size_t>(complete * BLOB_CHUNK_PLAIN));
  // Full chunks are opened straight from the caller's bytes; only a chunk split across calls is
  // gathered in the buffer first.
  for (std::uint64_t k = 0; k < complete; ++k) {
    ByteView chunk;
    if (!d.buffer.empty()) {
      const std::size_t need = kBlobChunkSealed - d.buffer.size();
      append(d.buffer, rest.first(need));
      rest = rest.subspan(need);
      chunk = d.buffer;
    } else {
      chunk = rest.first(kBlobChunkSealed);
      rest = rest.subspan(kBlobChunkSealed);
    }
    const bool ok = open_at(d.key, d.next_index, false, chunk, out.data() + k * BLOB_CHUNK_PLAIN);
    d.buffer.clear();
    if (!ok) {
      // The failed chunk's bytes are gone and the index stays: nothing after it can open.
      d.spent = true;
      wipe(out.data(), out.size());
      out.clear();
      return false;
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
      return true;
    }
  }
  append(d.buffer, rest);
  return true;
}

std::optional<Bytes> blob_decryptor_push(BlobDecryptor& d, ByteView data) {
  Bytes out;
  if (!blob_decryptor_push_into(d, data, out)) return std::nullopt;
  return out;
}

std::optional<Bytes> blob_decryptor_finish(BlobDecryptor&& decryptor) {
  BlobDecryptor d = std::move(decryptor);
  if (d.spent || d.next_index + 1 != d.chunks) return std::nullopt;
  const std::uint64_t expected = d.plaintext_length - d.next_index * BLOB_CHUNK_PLAIN + kChunkTag;
  if (d.buffer.size() != expected) return std::nullopt;
  Bytes out(d.buffer.size() - kChunkTag);
  if (!open_at(d.key, d.next_index, true, d.buffer, out.data())) return std::nullopt;
  return out;
}

}  // namespace ravik::crypto
