#pragma once
// Files in the node's blob store: 1 MiB chunks of plaintext, each sealed by itself with
// AES-256-GCM under a key made for that one file. The chunk index and a last-chunk flag are bound
// into every chunk, so chunks cannot be reordered, dropped, repeated or cut off at the end. The
// blob is the sealed chunks back to back, with no header, so a download can resume at any chunk.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/aes_gcm.h"
#include "crypto/primitives.h"

namespace ravik::crypto {

// The 32-byte AES-256 key of one blob.
using BlobKey = SecretBytes;

inline constexpr std::size_t kBlobKeySize = 32;
inline constexpr std::uint64_t BLOB_CHUNK_PLAIN = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kBlobChunkSealed = BLOB_CHUNK_PLAIN + 16;

namespace blob {
// A fresh random key.
Result<BlobKey> new_key();
}  // namespace blob

// max(1, ceil(n / 2^20)): an empty file still has one (empty) chunk.
std::uint64_t chunk_count(std::uint64_t plaintext_length);

// The sealed chunk (ciphertext then tag). Errors: a chunk longer than 2^20 bytes or a chunk
// that is not the last and not exactly 2^20 bytes; then a key that is not 32 bytes.
Result<Bytes> seal_chunk(ByteView key, std::uint64_t index, bool last, ByteView plaintext);

// The same into `out` (resized to the sealed length) under a key set up once for the whole blob.
// A buffer reused from one chunk to the next keeps its size, so it is neither allocated again nor
// cleared before the cipher writes over it.
Result<void> seal_chunk_into(AesGcmKey& key, std::uint64_t index, bool last, ByteView plaintext, Bytes& out);

// The chunk's plaintext, or nothing for a wrong key, a wrong index or flag, or damage.
std::optional<Bytes> open_chunk(ByteView key, std::uint64_t index, bool last, ByteView sealed);

// The streaming opener of one download. Holds at most about one sealed chunk.
struct BlobDecryptor {
  AesGcmKey key;
  Bytes buffer;                      // sealed bytes received and not yet opened
  std::uint64_t plaintext_length;    // n, from the blob's sealed length
  std::uint64_t next_index;          // the next chunk to open
  std::uint64_t chunks;              // chunk_count(plaintext_length)
  bool spent = false;                // a chunk failed or bytes ran past the blob: nothing more opens
};

// Nothing for a key that is not 32 bytes, a sealed length that no blob can have, or a first
// index that is not a chunk of the blob.
std::optional<BlobDecryptor> new_blob_decryptor(ByteView key, std::uint64_t sealed_length,
                                                std::uint64_t first_index);

// The plaintext of the chunks that these bytes complete (possibly empty). The last chunk is
// left for blob_decryptor_finish. Nothing when a chunk does not open. Bytes that run past the
// blob's last sealed chunk are not kept: the chunks opened before them are still returned. Either
// way the decryptor is spent: later pushes give nothing and finish fails.
std::optional<Bytes> blob_decryptor_push(BlobDecryptor& decryptor, ByteView data);

// The same into `out`, which is resized to the plaintext; false where push gives nothing (`out`
// is then emptied). A buffer reused across pushes of one size is written over in place.
bool blob_decryptor_push_into(BlobDecryptor& decryptor, ByteView data, Bytes& out);

// The plaintext of the last chunk, once exactly its sealed bytes are buffered; nothing otherwise.
std::optional<Bytes> blob_decryptor_finish(BlobDecryptor&& decryptor);

}  // namespace ravik::crypto
