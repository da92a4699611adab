// Cost of sealing and opening files and call media. The blob format should stay within 5% of
// plain AES-256-GCM over the same buffer with the same library (the ToRaw lines give the ratio,
// both measured in the same iterations); media frames are counted per second at an Opus frame of 20 ms
// (160 bytes at 64 kbit/s) and at a video packet of 1200 bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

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

// Plain AES-256-GCM over the same buffer in the same 1 MiB messages, one context set up once and
// the output written to one reused 1 MiB buffer: the cipher's own cost, the upper bound for the
// blob format (the figure `openssl speed -evp aes-256-gcm` gives at 1 MiB blocks).
class RawGcm {
 public:
  explicit RawGcm(bool encrypt) : encrypt_(encrypt), ctx_(EVP_CIPHER_CTX_new()), out_(kBlobChunkSealed) {
    if (EVP_CipherInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, file_key().data(), nullptr, encrypt ? 1 : 0) != 1) {
      std::abort();
    }
  }
  RawGcm(const RawGcm&) = delete;
  RawGcm& operator=(const RawGcm&) = delete;
  ~RawGcm() { EVP_CIPHER_CTX_free(ctx_); }

  // One message; on opening, `in` ends in its tag.
  bool run(std::uint64_t index, ByteView in) {
    std::uint8_t nonce[12] = {};
    put_be(nonce + 4, index, 8);
    const std::size_t body = encrypt_ ? in.size() : in.size() - 16;
    int len = 0;
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, -1) != 1) return false;
    if (EVP_CipherUpdate(ctx_, out_.data(), &len, in.data(), static_cast<int>(body)) != 1) return false;
    if (!encrypt_) {
      std::uint8_t tag[16];
      std::memcpy(tag, in.data() + body, 16);
      if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, 16, tag) != 1) return false;
    }
    if (EVP_CipherFinal_ex(ctx_, out_.data() + len, &len) != 1) return false;
    if (encrypt_ && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, 16, out_.data() + body) != 1) return false;
    benchmark::DoNotOptimize(out_.data());
    return true;
  }

 private:
  bool encrypt_;
  EVP_CIPHER_CTX* ctx_;
  Bytes out_;
};

// The raw sealed form of the file: the same chunks under the same nonces, without the blob's
// associated data, so that raw opening verifies its tags like the blob opener does.
const Bytes& raw_sealed_file() {
  static const Bytes blob = [] {
    Bytes out;
    const ByteView plain = file_plaintext();
    const std::uint64_t c = chunk_count(plain.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, file_key().data(), nullptr);
    Bytes chunk(kBlobChunkSealed);
    for (std::uint64_t i = 0; i < c; ++i) {
      std::uint8_t nonce[12] = {};
      put_be(nonce + 4, i, 8);
      const ByteView p = plain.subspan(i * BLOB_CHUNK_PLAIN, BLOB_CHUNK_PLAIN);
      int len = 0;
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
      EVP_EncryptUpdate(ctx, chunk.data(), &len, p.data(), static_cast<int>(p.size()));
      EVP_EncryptFinal_ex(ctx, chunk.data() + len, &len);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, chunk.data() + p.size());
      append(out, ByteView(chunk).first(p.size() + 16));
    }
    EVP_CIPHER_CTX_free(ctx);
    return out;
  }();
  return blob;
}

bool raw_seal_pass(RawGcm& gcm) {
  const ByteView plain = file_plaintext();
  const std::uint64_t c = chunk_count(plain.size());
  for (std::uint64_t i = 0; i < c; ++i) {
    if (!gcm.run(i, plain.subspan(i * BLOB_CHUNK_PLAIN, BLOB_CHUNK_PLAIN))) return false;
  }
  return true;
}

bool raw_open_pass(RawGcm& gcm) {
  const ByteView sealed = raw_sealed_file();
  for (std::uint64_t i = 0, at = 0; at < sealed.size(); ++i, at += kBlobChunkSealed) {
    if (!gcm.run(i, sealed.subspan(at, std::min<std::size_t>(kBlobChunkSealed, sealed.size() - at)))) return false;
  }
  return true;
}

// As the upload does it: one chunk at a time under the blob's key, each sealed chunk handed on
// before the next is sealed into the same buffer.
bool blob_seal_pass(AesGcmKey& key, Bytes& sealed) {
  const ByteView plain = file_plaintext();
  const std::uint64_t c = chunk_count(plain.size());
  for (std::uint64_t i = 0; i < c; ++i) {
    if (!seal_chunk_into(key, i, i + 1 == c, plain.subspan(i * BLOB_CHUNK_PLAIN, BLOB_CHUNK_PLAIN), sealed)) {
      return false;
    }
    benchmark::DoNotOptimize(sealed.data());
  }
  return true;
}

// As the download does it: sealed bytes pushed as they arrive, the plaintext written to one
// reused buffer.
bool blob_open_pass(Bytes& plain) {
  const ByteView blob = sealed_file();
  auto d = new_blob_decryptor(file_key(), blob.size(), 0);
  if (!d) return false;
  for (std::size_t at = 0; at < blob.size(); at += kBlobChunkSealed) {
    const std::size_t n = std::min<std::size_t>(kBlobChunkSealed, blob.size() - at);
    if (!blob_decryptor_push_into(*d, blob.subspan(at, n), plain)) return false;
    benchmark::DoNotOptimize(plain.data());
  }
  auto last = blob_decryptor_finish(std::move(*d));
  return last.has_value();
}

void BM_RawAes256GcmSeal64MiB(benchmark::State& state) {
  RawGcm gcm(true);
  for (auto _ : state) {
    if (!raw_seal_pass(gcm)) state.SkipWithError("seal failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_RawAes256GcmSeal64MiB)->Unit(benchmark::kMillisecond);

void BM_RawAes256GcmOpen64MiB(benchmark::State& state) {
  RawGcm gcm(false);
  for (auto _ : state) {
    if (!raw_open_pass(gcm)) state.SkipWithError("open failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_RawAes256GcmOpen64MiB)->Unit(benchmark::kMillisecond);

void BM_BlobSeal64MiB(benchmark::State& state) {
  auto key = AesGcmKey::create(file_key());
  Bytes sealed;
  for (auto _ : state) {
    if (!blob_seal_pass(*key, sealed)) state.SkipWithError("seal failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_BlobSeal64MiB)->Unit(benchmark::kMillisecond);

void BM_BlobOpen64MiB(benchmark::State& state) {
  Bytes plain;
  for (auto _ : state) {
    if (!blob_open_pass(plain)) state.SkipWithError("open failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_BlobOpen64MiB)->Unit(benchmark::kMillisecond);

// The blob format against the raw cipher, the two passes alternating within each iteration so
// that both see the same load on a shared machine: blob_to_raw is the blob's rate over the raw
// one (1.0 means no cost of its own).
template <class Raw, class Blob>
void ratio_of(benchmark::State& state, Raw raw, Blob blob) {
  using Clock = std::chrono::steady_clock;
  Clock::duration raw_time{};
  Clock::duration blob_time{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!raw()) state.SkipWithError("raw pass failed");
    auto t1 = Clock::now();
    if (!blob()) state.SkipWithError("blob pass failed");
    auto t2 = Clock::now();
    raw_time += t1 - t0;
    blob_time += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(kFileSize) / 1e9;
  const double raw_s = std::chrono::duration<double>(raw_time).count();
  const double blob_s = std::chrono::duration<double>(blob_time).count();
  state.counters["raw_GBps"] = n / raw_s;
  state.counters["blob_GBps"] = n / blob_s;
  state.counters["blob_to_raw"] = raw_s / blob_s;
}

void BM_BlobSealToRaw(benchmark::State& state) {
  RawGcm gcm(true);
  auto key = AesGcmKey::create(file_key());
  Bytes sealed;
  ratio_of(state, [&] { return raw_seal_pass(gcm); }, [&] { return blob_seal_pass(*key, sealed); });
}
BENCHMARK(BM_BlobSealToRaw)->Unit(benchmark::kMillisecond);

void BM_BlobOpenToRaw(benchmark::State& state) {
  RawGcm gcm(false);
  Bytes plain;
  ratio_of(state, [&] { return raw_open_pass(gcm); }, [&] { return blob_open_pass(plain); });
}
BENCHMARK(BM_BlobOpenToRaw)->Unit(benchmark::kMillisecond);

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
