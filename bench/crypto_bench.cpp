// HPKE seal/open of typical MLS-sized payloads, Ed25519 signing by seed (as MLS and the identity
// sign), with a key prepared once, and with the key pair derived again on each call (what signing
// by seed cost before it kept the prepared key), and Argon2id at the password-login cost.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "crypto/hpke.h"
#include "crypto/primitives.h"

namespace {

using namespace ravik;
using namespace ravik::crypto;

// Every pass is a complete single-shot seal with its own key encapsulation, so at 32 bytes the
// public-key work weighs far more than the cipher. The recipient's key pair is made once, outside
// the timing.
void BM_HpkeSealBase(benchmark::State& state) {
  const auto kp = hpke::generate_key_pair();
  const Bytes pt = random_bytes(static_cast<std::size_t>(state.range(0)));
  const Bytes info = to_bytes("bench");
  for (auto _ : state) {
    auto sealed = hpke::seal_base(hpke::Aead::kChaCha20Poly1305, kp.public_key, info, {}, pt);
    // A failed seal ends the process, so an early error return can't be timed as a fast seal.
    if (!sealed) std::abort();
    benchmark::DoNotOptimize(sealed->ciphertext.data());
  }
  // Counts plaintext only: the tag and the encapsulated key are left out of the rate.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HpkeSealBase)->Arg(32)->Arg(1024)->Arg(64 * 1024);

void BM_HpkeOpenBase(benchmark::State& state) {
  const auto kp = hpke::generate_key_pair();
  const Bytes pt = random_bytes(static_cast<std::size_t>(state.range(0)));
  const Bytes info = to_bytes("bench");
  // Sealed once before the timing. Single-shot opening carries no sequence number between calls,
  // so the same ciphertext opens on every pass.
  const auto sealed = *hpke::seal_base(hpke::Aead::kChaCha20Poly1305, kp.public_key, info, {}, pt);
  for (auto _ : state) {
    // Info and the empty associated data must match those given to the seal, or authentication
    // fails and the run aborts.
    auto opened = hpke::open_base(hpke::Aead::kChaCha20Poly1305, sealed.enc, kp.private_key, info, {},
                                  sealed.ciphertext);
    if (!opened) std::abort();
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HpkeOpenBase)->Arg(32)->Arg(1024)->Arg(64 * 1024);

// The per-message cost once a context exists (no key encapsulation).
void BM_HpkeContextSeal(benchmark::State& state) {
  const auto kp = hpke::generate_key_pair();
  // AES-128-GCM here, ChaCha20-Poly1305 in the single-shot runs: the gap to their 1024-byte figure
  // is not encapsulation alone.
  auto sender = *hpke::setup_s({.aead = hpke::Aead::kAes128Gcm, .pk_r = kp.public_key});
  const Bytes pt = random_bytes(1024);
  for (auto _ : state) {
    // Each seal advances the context's sequence number, so every pass uses a new nonce.
    auto ct = sender.context.seal({}, pt);
    if (!ct) std::abort();
    benchmark::DoNotOptimize(ct->data());
  }
}
BENCHMARK(BM_HpkeContextSeal);

void BM_Ed25519SignBySeed(benchmark::State& state) {
  const auto kp = ed25519::generate();
  const Bytes msg = random_bytes(200);
  for (auto _ : state) {
    // One seed for the whole run, so this times repeated signing by one identity, not the first
    // use of a new seed.
    auto sig = ed25519::sign(kp.seed, msg);
    if (!sig) std::abort();
    benchmark::DoNotOptimize(sig->data());
  }
}
BENCHMARK(BM_Ed25519SignBySeed);

void BM_Ed25519SignPrepared(benchmark::State& state) {
  // Derivation ends before the loop; only the signature is timed.
  const auto key = *ed25519::SigningKey::from_seed(ed25519::generate().seed);
  const Bytes msg = random_bytes(200);
  for (auto _ : state) {
    Bytes sig = key.sign(msg);
    benchmark::DoNotOptimize(sig.data());
  }
}
BENCHMARK(BM_Ed25519SignPrepared);

void BM_Ed25519DeriveAndSign(benchmark::State& state) {
  const auto kp = ed25519::generate();
  const Bytes msg = random_bytes(200);
  for (auto _ : state) {
    Bytes sig = ed25519::SigningKey::from_seed(kp.seed)->sign(msg);
    benchmark::DoNotOptimize(sig.data());
  }
}
BENCHMARK(BM_Ed25519DeriveAndSign);

void BM_Argon2id(benchmark::State& state) {
  // 19456 KiB is 19 MiB, filled by one lane and gone over twice.
  const Argon2Params params{.memory_kib = 19456, .passes = 2, .lanes = 1};
  const Bytes password = to_bytes("correct horse battery staple");
  const Bytes salt = random_bytes(16);
  for (auto _ : state) {
    auto tag = argon2id(password, salt, params, 32);
    if (!tag) std::abort();
    benchmark::DoNotOptimize(tag->data());
  }
}
BENCHMARK(BM_Argon2id)->Unit(benchmark::kMillisecond);

}  // namespace
