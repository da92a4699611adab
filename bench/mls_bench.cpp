// Costs of the per-message work of a group: protecting and unprotecting an application message,
// and walking a sender ratchet far ahead.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "crypto/mls/framing.h"
#include "crypto/primitives.h"

namespace {

using namespace ravik;
using namespace ravik::mls;

struct Group {
  GroupContext context;
  Bytes signature_priv;
  Bytes encryption_secret = crypto::random_bytes(kHashSize);
  Bytes sender_data_secret = crypto::random_bytes(kHashSize);
  AuthenticatedContent content;

  Group() {
    context.group_id = crypto::random_bytes(16);
    context.epoch = 7;
    context.tree_hash = crypto::random_bytes(kHashSize);
    context.confirmed_transcript_hash = crypto::random_bytes(kHashSize);
    signature_priv = crypto::ed25519::generate().seed.to_bytes();
    FramedContent framed;
    framed.group_id = context.group_id;
    framed.epoch = context.epoch;
    framed.sender = {SenderType::member, 1};
    framed.content = crypto::random_bytes(200);
    auto signed_content = sign_content(wire_format::kPrivateMessage, framed, signature_priv, &context);
    if (!signed_content) std::abort();
    content = std::move(*signed_content);
  }
};

// Both ends of one 200-byte application message; the signature is made once, outside the loop,
// because its cost belongs to the sender's signing, not to the protection.
void BM_PrivateMessageProtectUnprotect200(benchmark::State& state) {
  Group g;
  // Large enough that the ratchets never run out during the run.
  const RatchetLimits limits{.out_of_order_window = 16, .max_forward_distance = 1u << 30};
  SecretTree sender(g.encryption_secret, 2, limits);
  SecretTree receiver(g.encryption_secret, 2, limits);
  for (auto _ : state) {
    auto message = protect_private(g.content, sender, g.sender_data_secret);
    if (!message) state.SkipWithError("protect failed");
    auto out = unprotect_private(*message, receiver, g.sender_data_secret);
    if (!out) state.SkipWithError("unprotect failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 200);
}
BENCHMARK(BM_PrivateMessageProtectUnprotect200);

// A receiver asked for generation 1000 of a fresh ratchet derives every step on the way.
void BM_SenderRatchetToGeneration1000(benchmark::State& state) {
  const Bytes secret = crypto::random_bytes(kHashSize);
  for (auto _ : state) {
    SenderRatchet ratchet(crypto::SecretBytes(ByteView(secret)), {.out_of_order_window = 0, .max_forward_distance = 1000});
    auto key = ratchet.get(1000);
    if (!key) state.SkipWithError("ratchet failed");
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_SenderRatchetToGeneration1000);

}  // namespace
