#pragma once
// The account's identity key: an Ed25519 key pair made from a 32-byte seed, and the three ways
// of getting the seed (the profile's store, the recovery phrase, the password login).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/bytes.h"
#include "base/result.h"
#include "crypto/kv_store.h"
#include "crypto/primitives.h"

namespace ravik::crypto {

// Minimum password length in Unicode scalar values.
inline constexpr std::size_t kMinPasswordLen = 10;
// The key-value entry that holds the 32 seed bytes.
inline constexpr std::string_view kLoginSigningKey = "login_signing_key";
// The seed of a key change sent to the node whose outcome is not known yet; empty when none.
inline constexpr std::string_view kPendingLoginSigningKey = "login_signing_key_pending";

// A plain value, copied where needed. Only from_seed makes real keys, so their seed is always
// 32 bytes and signing cannot fail. The default value holds no key at all; it exists so that
// the type can sit in results and members before it is assigned, and must not be signed with.
class IdentityKeys {
 public:
  IdentityKeys() = default;
  bool empty() const { return seed_.empty(); }

  // The keys of a 32-byte seed; nothing for any other length.
  static std::optional<IdentityKeys> from_seed(ByteView seed);

  const SecretBytes& seed() const { return seed_; }       // 32 bytes; the Ed25519 private key
  const Bytes& public_key() const { return public_key_; }  // 32 bytes

 private:
  IdentityKeys(SecretBytes seed, Bytes public_key) : seed_(std::move(seed)), public_key_(std::move(public_key)) {}
  SecretBytes seed_;
  Bytes public_key_;
};

namespace identity {
// The stored identity, or a new random one that is stored first. A stored value of any length
// other than 32 bytes is an error and stays untouched.
AsyncResult<IdentityKeys> load_or_create(std::shared_ptr<KvStore> kv);
}  // namespace identity

// Stores the seed, replacing an earlier one.
AsyncResult<void> save_login_key(IdentityKeys keys, std::shared_ptr<KvStore> kv);

// The key of a key change about to be sent, kept beside the current one until it is known which
// of the two the node holds: a lost answer must not leave the device without the key it needs.
AsyncResult<void> save_pending_login_key(IdentityKeys keys, std::shared_ptr<KvStore> kv);
// That key, if one is kept; a stored value that is not a seed counts as none.
AsyncResult<std::optional<IdentityKeys>> load_pending_login_key(std::shared_ptr<KvStore> kv);
AsyncResult<void> clear_pending_login_key(std::shared_ptr<KvStore> kv);

// The 24-word recovery phrase of the seed.
Result<std::string> to_mnemonic(const IdentityKeys& keys);
// The keys of a 24-word recovery phrase; surrounding white space and runs of white space
// between words are accepted, case is not folded.
Result<IdentityKeys> from_mnemonic(std::string_view phrase);
// True when the phrase is accepted and gives this public key; never an error.
bool mnemonic_matches(ByteView identity_public_key, std::string_view phrase);

// The keys of the password login: Argon2id over the 64-byte OPRF output and the password,
// salted with the account. Slow by design (19456 KiB, 2 passes).
Result<IdentityKeys> from_password(std::string_view account, std::string_view password, ByteView oprf_output);

// The 64-byte Ed25519 signature of `message` by the identity key.
Bytes sign_with_identity(const IdentityKeys& keys, ByteView message);

}  // namespace ravik::crypto
