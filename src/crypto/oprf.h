#pragma once
// Client side of the password login's oblivious PRF: OPRF mode with ristretto255 and SHA-512.
// The client blinds (account, password), the node applies its key without learning them, and
// the client unblinds and hashes the answer into a 64-byte output.
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/primitives.h"

namespace ravik::crypto {

// One login attempt's secrets, made by oprf::new_ and consumed by oprf::finalize.
struct OprfBlinded {
  SecretBytes input;      // the OPRF input: it contains the password
  SecretBytes blind;      // a non-zero scalar, 32 bytes
  Bytes blinded_element;  // 32 bytes, sent to the node
};

namespace oprf {

inline constexpr std::size_t kOutputSize = 64;
inline constexpr std::size_t kElementSize = 32;

// The OPRF input: a fixed 20-byte label, the account's byte length (u32 big-endian), the
// account, then the password up to the end.
SecretBytes build_input(std::string_view account, std::string_view password);

// Builds the input and blinds it with a fresh random scalar.
Result<OprfBlinded> new_(std::string_view account, std::string_view password);

// Blinds `input` with the given scalar. `new_` calls it with a random one; known-answer tests
// call it with theirs.
Result<OprfBlinded> blind(ByteView input, ByteView blind_scalar);

// Unblinds the node's evaluated element (its first 32 bytes; any further bytes are ignored)
// and returns the 64-byte output.
Result<SecretBytes> finalize(const OprfBlinded& blinded, ByteView evaluated_element);

}  // namespace oprf
}  // namespace ravik::crypto
