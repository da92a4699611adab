// Cost of sealing and opening files and call media. The blob format should stay within 10% of
// plain AES-256-GCM over the same buffer with the same library (compare the Raw lines with the
// Blob lines of one run); media frames are counted per second at an Opus frame of 20 ms
// (160 bytes at 64 kbit/s) and at a video packet of 1200 bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "crypto/blob.h"
#include "crypto/sframe.h"

namespace {

using namespace ravik;
using namespace ravik::crypto;

constexpr std::size_t kFileSize = std::size_t{64} << 20;

const Bytes& file_plaintext() {
  static const Bytes data = [] {
    Bytes b(kFileSize);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 131 + (i >> 13));
    return b;
  }();
  return data;
}

const Bytes& file_key() {
  static const Bytes key = blob::new_key()->to_bytes();
  return key;
}

const Bytes& sealed_file() {
  static const Bytes blob = [] {
    Bytes out;
    out.reserve(kFileSize + 16 * chunk_count(kFileSize));
    const ByteView plain = file_plaintext();
    const std::uint64_t c = chunk_count(plain.size());
    for (std::uint64_t i = 0; i < c; ++i) {
      auto sealed = seal_chunk(file_key(), i, i + 1 == c, plain.subspan(i * BLOB_CHUNK_PLAIN, BLOB_CHUNK_PLAIN));
      if (!sealed) std::abort();
      append(out, *sealed);
    }
    return out;
  }();
  return blob;
}

// Plain AES-256-GCM of the whole buffer in one message: the upper bound for the blob format.
bool raw_gcm(bool encrypt, ByteView key, ByteView in, std::uint8_t* out, std::uint8_t* tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const std::uint8_t nonce[12] = {};
  int len = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce, encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, out, &len, in.data(), static_cast<int>(in.size())) == 1;
  if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx, out + len, &len) == 1;
  if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

void BM_RawAes256GcmSeal64MiB(benchmark::State& state) {
  const Bytes& plain = file_plaintext();
  Bytes out(plain.size());
  std::uint8_t tag[16];
  for (auto _ : state) {
    if (!raw_gcm(true, file_key(), plain, out.data(), tag)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_RawAes256GcmSeal64MiB)->Unit(benchmark::kMillisecond);

void BM_RawAes256GcmOpen64MiB(benchmark::State& state) {
  const Bytes& plain = file_plaintext();
  Bytes sealed(plain.size());
  std::uint8_t tag[16];
  raw_gcm(true, file_key(), plain, sealed.data(), tag);
  Bytes out(plain.size());
  for (auto _ : state) {
    if (!raw_gcm(false, file_key(), sealed, out.data(), tag)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_RawAes256GcmOpen64MiB)->Unit(benchmark::kMillisecond);

// As the upload does it: one chunk at a time, each sealed chunk handed on.
void BM_BlobSeal64MiB(benchmark::State& state) {
  const ByteView plain = file_plaintext();
  const std::uint64_t c = chunk_count(plain.size());
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < c; ++i) {
      auto sealed = seal_chunk(file_key(), i, i + 1 == c, plain.subspan(i * BLOB_CHUNK_PLAIN, BLOB_CHUNK_PLAIN));
      if (!sealed) state.SkipWithError("seal failed");
      benchmark::DoNotOptimize(sealed->data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_BlobSeal64MiB)->Unit(benchmark::kMillisecond);

// As the download does it: one sealed chunk (one ranged reply) pushed at a time.
void BM_BlobOpen64MiB(benchmark::State& state) {
  const ByteView blob = sealed_file();
  for (auto _ : state) {
    auto d = new_blob_decryptor(file_key(), blob.size(), 0);
    if (!d) state.SkipWithError("no decryptor");
    for (std::size_t at = 0; at < blob.size(); at += kBlobChunkSealed) {
      const std::size_t n = std::min<std::size_t>(kBlobChunkSealed, blob.size() - at);
      auto plain = blob_decryptor_push(*d, blob.subspan(at, n));
      if (!plain) state.SkipWithError("push failed");
      benchmark::DoNotOptimize(plain->data());
    }
    auto last = blob_decryptor_finish(std::move(*d));
    if (!last) state.SkipWithError("finish failed");
    benchmark::DoNotOptimize(last->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_BlobOpen64MiB)->Unit(benchmark::kMillisecond);

const Bytes kMediaBaseKey(16, 0x5A);

void BM_SframeSeal(benchmark::State& state) {
  const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x11);
  SframeSender sender = new_sframe_sender();
  for (auto _ : state) {
    auto frame = sframe::seal(sender, 1, kMediaBaseKey, payload);
    if (!frame) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(frame->data());
    // Stay clear of counter exhaustion in very long runs.
    if (sender.counter > 0xFFFF0000u) sender.counter = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_SframeSeal)->Arg(160)->Arg(1200);

void BM_SframeOpen(benchmark::State& state) {
  const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x11);
  SframeSender sender = new_sframe_sender();
  auto frame = sframe::seal(sender, 1, kMediaBaseKey, payload);
  SframeContext context = new_sframe_context(1, kMediaBaseKey);
  for (auto _ : state) {
    // No replay window, so one frame can be opened over and over.
    auto opened = sframe::open(context, *frame, 0);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_SframeOpen)->Arg(160)->Arg(1200);

}  // namespace
