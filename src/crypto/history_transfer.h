#pragma once
// The cryptographic pieces of moving message history from an older device of an account to a
// new one through the node: the request's HPKE key pair, the identity signature over the
// request, the six-digit code both devices show, and the sealed blob that only the requester
// can open. The node only relays.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "common/uuid.h"
#include "crypto/identity.h"
#include "crypto/primitives.h"

namespace ravik::crypto {

// The key-value entry that holds the requester's pending request.
inline constexpr std::string_view kHistoryTransferRequest = "history_transfer_request";
// The sealed history the node handed over for that request (the node gives it once), kept until
// its import is done; empty when none.
inline constexpr std::string_view kHistoryTransferReceived = "history_transfer_received";

struct HistoryTransferKeys {
  SecretBytes private_key;  // 32 bytes, X25519
  Bytes public_key;         // 32 bytes; the request's "hpke_pubkey" on the node
};

Result<HistoryTransferKeys> new_transfer_keys();

// request label | 0 | user name | 0 | device id (16 raw bytes) | HPKE public key.
Bytes history_request_message(ByteView user_name, ByteView device_id, ByteView hpke_public_key);

// The 64-byte identity signature over history_request_message.
Bytes sign_history_request(const IdentityKeys& keys, ByteView user_name, ByteView device_id,
                           ByteView hpke_public_key);

// False for keys or signatures of the wrong length and for any signature that does not verify.
bool verify_history_request(ByteView identity_public_key, ByteView user_name, ByteView device_id,
                            ByteView hpke_public_key, ByteView signature);

// Six decimal digits, leading zeros kept, from a hash of the request's public key.
std::string history_code(ByteView hpke_public_key);

namespace history_transfer {

// Version byte 1, then the HPKE encapsulation and ciphertext as two size-prefixed vectors.
// The request id (16 bytes) is the associated data.
Result<Bytes> seal(ByteView recipient_public_key, ByteView request_id, ByteView plaintext);
Result<Bytes> open(ByteView private_key, ByteView request_id, ByteView blob);

}  // namespace history_transfer

// The requester's pending request, kept until the history has been imported.
struct SavedTransferCode {
  common::Uuid id;
  SecretBytes private_key;  // 32 bytes
  std::string code;
};

// Compact JSON object with "code", "id" and "private" in that order.
std::string write_saved_transfer_code(const SavedTransferCode& saved);
// Nothing for an absent (empty) value; an error for a value that is not a saved request.
Result<std::optional<SavedTransferCode>> read_saved_transfer_code(std::string_view text);

}  // namespace ravik::crypto
