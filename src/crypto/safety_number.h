#pragma once
// Safety numbers: 60 digits that two users compare out of band to confirm each other's identity
// keys. Both sides get the same digits whichever of them computes them.
#include <string>

#include "base/bytes.h"

namespace ravik::crypto {

// The 60 digits: the two parties' 30-digit halves, the smaller first.
std::string safety_number(ByteView own_identity, ByteView own_key, ByteView peer_identity, ByteView peer_key);
// One party's iterated SHA-512 digest (64 bytes) of its address text and identity key.
Bytes safety_digest(ByteView identity, ByteView key);
// One party's 30 digits from its digest (of at least 30 bytes).
std::string safety_digits(ByteView digest);

}  // namespace ravik::crypto
