/*
 * Turns an account and password into a 64-byte secret with the help of a node that sees neither.
 * new_ packs both into one input, hashes it to a ristretto255 element and multiplies that by a
 * random scalar r; finalize multiplies the node's answer by the inverse of r and hashes the result
 * together with the input. The same OprfBlinded must serve both steps, since the answer can be
 * unblinded only with the scalar that blinded it.
 */
#include "crypto/oprf.h"

#include <array>
#include <limits>
#include <string>

#include "i18n/i18n.h"

namespace ravik::crypto::oprf {
namespace {

// Names the input format; every client of a node must use the same bytes.
constexpr std::string_view kInputLabel = "ravik-oprf-input-v01";
static_assert(kInputLabel.size() == 20);

using namespace std::string_view_literals;
// "HashToGroup-" and the context string of OPRF mode (0) with this suite; the mode byte is a NUL,
// hence the sized literal.
constexpr std::string_view kHashToGroupDst = "HashToGroup-OPRFV1-\x00-ristretto255-SHA512"sv;
// 12 bytes of "HashToGroup-", 7 of "OPRFV1-", the NUL and 20 of suite name make 40; an unsized
// literal would end at the NUL with 19.
static_assert(kHashToGroupDst.size() == 40);
constexpr std::string_view kFinalizeLabel = "Finalize";

// The texts of the OPRF layer, passed as `e` into the catalogue messages.
constexpr std::string_view kInputLengthError = "Size of input is empty or longer then [`u16::MAX`].";
constexpr std::string_view kDeserializeError = "Failure to deserialize bytes";
constexpr std::string_view kProtocolError = "The protocol has failed and can't be completed.";

std::string message(std::string_view id, std::string_view e) {
  return format_message(i18n::current_language(), id, {{"e", std::string(e)}});
}

// Big-endian, and anything above 16 bits is dropped, so callers bound the value first: 300 becomes
// 01 2c.
void put_u16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

// expand_message_xmd with SHA-512 for a 64-byte output (one block, so ell = 1).
Bytes expand_message_xmd_64(ByteView msg, std::string_view dst) {
  constexpr std::size_t kBlock = 128;  // SHA-512 input block size
  Bytes dst_prime(dst.begin(), dst.end());
  dst_prime.push_back(static_cast<std::uint8_t>(dst.size()));

  // Sized up front: a vector that grows leaves its old, unwiped buffer behind.
  Bytes msg_prime;
  // The 3 covers the two output-length bytes and the zero byte that follow the message.
  msg_prime.reserve(kBlock + msg.size() + 3 + dst_prime.size());
  // The hash starts with one whole block of zeros, as expand_message_xmd prescribes.
  msg_prime.resize(kBlock, 0);
  append(msg_prime, msg);
  put_u16(msg_prime, kSha512Size);
  msg_prime.push_back(0);
  append(msg_prime, dst_prime);
  Bytes b0 = sha512(msg_prime);
  wipe(msg_prime.data(), msg_prime.size());

  // With a single output block, b1 is the hash of b0, the block number 1 and the suffixed tag;
  // there is no earlier block to mix in.
  Bytes b1_in;
  b1_in.reserve(b0.size() + 1 + dst_prime.size());
  append(b1_in, b0);
  b1_in.push_back(1);
  append(b1_in, dst_prime);
  Bytes b1 = sha512(b1_in);
  wipe(b0.data(), b0.size());
  wipe(b1_in.data(), b1_in.size());
  return b1;
}

Result<Bytes> hash_to_group(ByteView input) {
  Bytes uniform = expand_message_xmd_64(input, kHashToGroupDst);
  auto element = ristretto255::from_hash(uniform);
  wipe(uniform.data(), uniform.size());
  return element;
}

}  // namespace

// The length before the account keeps the split unambiguous: without it "ab" with "c" and "a" with
// "bc" would give the same input. A 5-byte account with an 8-byte password makes 20 + 4 + 5 + 8 =
// 37 bytes.
SecretBytes build_input(std::string_view account, std::string_view password) {
  SecretBytes input(kInputLabel.size() + 4 + account.size() + password.size());
  std::size_t at = 0;
  for (char c : kInputLabel) input[at++] = static_cast<std::uint8_t>(c);
  const auto n = static_cast<std::uint32_t>(account.size());
  for (int shift = 24; shift >= 0; shift -= 8) input[at++] = static_cast<std::uint8_t>(n >> shift);
  for (char c : account) input[at++] = static_cast<std::uint8_t>(c);
  for (char c : password) input[at++] = static_cast<std::uint8_t>(c);
  return input;
}

Result<OprfBlinded> blind(ByteView input, ByteView blind_scalar) {
  // finalize writes this length into two bytes, hence the upper bound of 65535.
  if (input.empty() || input.size() > std::numeric_limits<std::uint16_t>::max()) {
    return fail(message("crypto-oprf-new-1", kInputLengthError));
  }
  auto element = hash_to_group(input);
  if (!element) return fail(message("crypto-oprf-new-1", element.error().text()));
  // The identity times any scalar is still the identity, so blinding would hide nothing.
  if (ristretto255::is_identity(*element)) return fail(message("crypto-oprf-new-1", kProtocolError));
  auto blinded = ristretto255::scalarmult(blind_scalar, *element);
  if (!blinded) return fail(message("crypto-oprf-new-1", blinded.error().text()));
  return OprfBlinded{SecretBytes(input), SecretBytes(blind_scalar), std::move(*blinded)};
}

Result<OprfBlinded> new_(std::string_view account, std::string_view password) {
  const SecretBytes input = build_input(account, password);
  SecretBytes scalar;
  // Zero is drawn again because it has no inverse and finalize could not undo it. Reducing a
  // scalar from twice the width leaves a negligible bias.
  do {
    const SecretBytes wide = random_secret(ristretto255::kWideScalarSize);
    scalar = *ristretto255::scalar_reduce(wide);
  } while (constant_time_equal(scalar, Bytes(ristretto255::kScalarSize, 0)));
  return blind(input, scalar);
}

Result<SecretBytes> finalize(const OprfBlinded& blinded, ByteView evaluated_element) {
  if (evaluated_element.size() < kElementSize) return fail(message("crypto-oprf-finalize-1", kDeserializeError));
  const ByteView element = evaluated_element.first(kElementSize);
  // is_valid_element accepts the identity, so it has to be refused separately.
  if (!ristretto255::is_valid_element(element) || ristretto255::is_identity(element)) {
    return fail(message("crypto-oprf-finalize-1", kDeserializeError));
  }
  if (blinded.input.size() > std::numeric_limits<std::uint16_t>::max()) {
    return fail(message("crypto-oprf-finalize-2", kInputLengthError));
  }
  // With P the hashed input and k the node's key, the answer is k·r·P; multiplying by the inverse
  // of r leaves k·P, the same for every r.
  auto inverse = ristretto255::scalar_invert(blinded.blind);
  if (!inverse) return fail(message("crypto-oprf-finalize-2", kProtocolError));
  auto unblinded = ristretto255::scalarmult(*inverse, element);
  if (!unblinded) return fail(message("crypto-oprf-finalize-2", kProtocolError));

  Bytes hash_input;
  // Reserved in full so that no reallocation leaves a copy of the password behind: a 37-byte input
  // needs 2 + 37 + 2 + 32 + 8 = 81 bytes.
  hash_input.reserve(2 + blinded.input.size() + 2 + kElementSize + kFinalizeLabel.size());
  put_u16(hash_input, blinded.input.size());
  append(hash_input, blinded.input);
  put_u16(hash_input, unblinded->size());
  append(hash_input, *unblinded);
  append(hash_input, as_bytes(kFinalizeLabel));
  SecretBytes out(sha512(hash_input));
  wipe(hash_input.data(), hash_input.size());
  return out;
}

}  // namespace ravik::crypto::oprf
