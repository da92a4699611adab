/*
 * Hashes each party's identity and key into a digest, turns each digest into decimal digits, and
 * joins the two halves in sorted order, so swapping the parties gives the same string.
 */
#include "crypto/safety_number.h"

#include <cstdio>

#include "crypto/primitives.h"

namespace ravik::crypto {
namespace {

constexpr int kIterations = 5200;
constexpr std::size_t kGroups = 6;
constexpr std::size_t kGroupBytes = 5;

}  // namespace

Bytes safety_digest(ByteView identity, ByteView key) {
  Bytes input;
  input.reserve(1 + identity.size() + key.size());
  input.push_back(0);
  append(input, identity);
  append(input, key);
  Bytes d = sha512(input);
  // The key fills the tail once; each round rewrites only the digest in front of it, hashing
  // digest then key.
  Bytes next(d.size() + key.size());
  std::copy(key.begin(), key.end(), next.begin() + static_cast<std::ptrdiff_t>(d.size()));
  for (int i = 0; i < kIterations; ++i) {
    std::copy(d.begin(), d.end(), next.begin());
    d = sha512(next);
  }
  return d;
}

std::string safety_digits(ByteView digest) {
  std::string out;
  out.reserve(kGroups * 5);
  for (std::size_t g = 0; g < kGroups && (g + 1) * kGroupBytes <= digest.size(); ++g) {
    // Five bytes 00 00 01 86 A5 give 100005, which modulo 100000 prints as "00005"; the zero
    // padding keeps groups aligned.
    const std::uint64_t v = get_be(digest.data() + g * kGroupBytes, kGroupBytes);
    char buf[8];
    std::snprintf(buf, sizeof(buf), "%05u", static_cast<unsigned>(v % 100000));
    out += buf;
  }
  return out;
}

std::string safety_number(ByteView own_identity, ByteView own_key, ByteView peer_identity, ByteView peer_key) {
  const std::string own = safety_digits(safety_digest(own_identity, own_key));
  const std::string peer = safety_digits(safety_digest(peer_identity, peer_key));
  return own < peer ? own + peer : peer + own;
}

}  // namespace ravik::crypto
