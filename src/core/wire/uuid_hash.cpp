/*
 * Hashes a 16-byte id with a 16-byte key that is drawn once per process. Key and id are each read
 * as two little-endian words; the key seeds the four state words, the id words are absorbed one
 * after the other, and closing rounds mix the state before it is folded into 64 bits. Hash values
 * differ between runs, so neither they nor a container's order may be stored or sent.
 */
#include "core/wire/uuid_hash.h"

#include <cstring>

#include "crypto/primitives.h"

namespace ravik::wire {
namespace uuid_hash {

// b must be 1 to 63, since shifting a 64-bit value by 64 is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

std::uint64_t read_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

}  // namespace uuid_hash

std::uint64_t keyed_uuid_hash(const UuidHashKey& key, const common::Uuid& id) noexcept {
  const std::uint64_t k0 = uuid_hash::read_le(key.data());
  const std::uint64_t k1 = uuid_hash::read_le(key.data() + 8);
  uuid_hash::State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                     k1 ^ 0x7465646279746573ULL};
  s.absorb(uuid_hash::read_le(id.bytes.data()));
  s.absorb(uuid_hash::read_le(id.bytes.data() + 8));
  s.absorb(std::uint64_t{16} << 56);  // the length byte of a 16-byte message, no tail bytes
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

const UuidHashKey& process_uuid_hash_key() {
  // A static local is initialised once even if several threads arrive together. The key must then
  // stay fixed, or ids already in a container could not be found again.
  static const UuidHashKey key = [] {
    UuidHashKey k{};
    crypto::random_bytes(std::span<std::uint8_t>(k.data(), k.size()));
    return k;
  }();
  return key;
}

}  // namespace ravik::wire
