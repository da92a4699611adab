/*
 * Produces, stores and uses an account's Ed25519 identity, which is fully determined by a 32-byte
 * seed. The seed comes from the random generator, a recovery phrase, or a password combined with
 * an OPRF output, and each route ends in IdentityKeys::from_seed. The key-value store holds just
 * the seed, and the public key is recomputed on loading. A pending key has its own entry beside
 * the current one, and an empty value there means there is none.
 */
#include "crypto/identity.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <string>

#include "crypto/bip39.h"
#include "i18n/i18n.h"

namespace ravik::crypto {
namespace {

// Names the password derivation; every client of the same accounts must use the same bytes.
constexpr std::string_view kPasswordSaltLabel = "ravik-password-seed-argon2-v1";
static_assert(kPasswordSaltLabel.size() == 29);

constexpr std::size_t kSeedSize = ed25519::kSeedSize;

std::string message_e(std::string_view id, std::string_view e) {
  return format_message(i18n::current_language(), id, {{"e", std::string(e)}});
}

std::string message(std::string_view id) { return format_message(i18n::current_language(), id); }

// Code points of a UTF-8 text; a malformed byte counts as one.
std::size_t scalar_count(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::size_t n = 0;
  // U8_NEXT advances i by the bytes it consumed, so the loop header counts n instead. "né" takes
  // three bytes in UTF-8 and counts as 2.
  for (std::int32_t i = 0; i < length; ++n) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    (void)c;
  }
  return n;
}

// NFKD of the phrase with white space stripped from both ends. Nothing when ICU refuses.
std::optional<std::string> normalize_phrase(std::string_view phrase) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status) || nfkd == nullptr) return std::nullopt;
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(phrase.data(), static_cast<std::int32_t>(phrase.size())));
  // NFKD gives an accented letter the same form whether it was typed as one code point or as a
  // letter plus a combining mark, so both spellings reach the word lookup alike.
  const icu::UnicodeString normal = nfkd->normalize(text.trim(), status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  normal.toUTF8String(out);
  return out;
}

Result<SecretBytes> derive_seed_from_password(std::string_view account, std::string_view password,
                                              ByteView oprf_output) {
  // The fixed length also marks where the OPRF output ends and the password begins in the Argon2
  // input.
  if (oprf_output.size() != 64) {
    return fail(message_e("crypto-identity-derive-seed-from-password-2", "the OPRF output must be 64 bytes"));
  }
  Bytes salt_input = to_bytes(kPasswordSaltLabel);
  append(salt_input, as_bytes(account));
  // Including the account gives two accounts with the same password different salts; hashing makes
  // the salt 32 bytes for any name length.
  const Bytes salt = sha256(salt_input);

  SecretBytes argon_input(oprf_output.size() + password.size());
  std::copy(oprf_output.begin(), oprf_output.end(), argon_input.data());
  std::copy(password.begin(), password.end(), argon_input.data() + oprf_output.size());

  // These values are part of the derivation: changing one gives a different seed, and so a
  // different identity, for the same password. The memory cost is 19456 KiB, or 19 MiB.
  const Argon2Params params{.memory_kib = 19456, .passes = 2, .lanes = 1};
  auto seed = argon2id(argon_input, salt, params, kSeedSize);
  if (!seed) return fail(message_e("crypto-identity-derive-seed-from-password-2", seed.error().text()));
  return std::move(*seed);
}

}  // namespace

// Returns nothing when the Ed25519 layer refuses the seed. Callers that dereference the result
// directly must pass exactly kSeedSize bytes.
std::optional<IdentityKeys> IdentityKeys::from_seed(ByteView seed) {
  auto kp = ed25519::keypair_from_seed(seed);
  if (!kp) return std::nullopt;
  return IdentityKeys{std::move(kp->seed), std::move(kp->public_key)};
}

namespace identity {

AsyncResult<IdentityKeys> load_or_create(std::shared_ptr<KvStore> kv) {
  const std::string key(kLoginSigningKey);
  auto getting = kv->get(key);
  CO_TRY(std::optional<Bytes> stored, co_await std::move(getting));
  if (stored) {
    SecretBytes seed(std::move(*stored));
    auto keys = IdentityKeys::from_seed(seed);
    // An unusable stored seed is an error and is left in place. Creating a new key here would
    // silently replace the account's identity.
    if (!keys) co_return fail(message("crypto-identity-load-or-create-1"));
    co_return std::move(*keys);
  }
  const SecretBytes seed = random_secret(kSeedSize);
  IdentityKeys keys = *IdentityKeys::from_seed(seed);
  Bytes value = seed.to_bytes();
  auto putting = kv->put(key, std::move(value));
  // Waiting for the write before returning means a failed write yields an error, not an identity
  // that would be lost at the next start.
  CO_TRYV(co_await std::move(putting));
  co_return keys;
}

}  // namespace identity

AsyncResult<void> save_login_key(IdentityKeys keys, std::shared_ptr<KvStore> kv) {
  const std::string key(kLoginSigningKey);
  Bytes value = keys.seed().to_bytes();
  auto putting = kv->put(key, std::move(value));
  CO_TRYV(co_await std::move(putting));
  co_return Result<void>();
}

// Leaves the current login key's entry untouched, so both keys can exist side by side.
AsyncResult<void> save_pending_login_key(IdentityKeys keys, std::shared_ptr<KvStore> kv) {
  const std::string key(kPendingLoginSigningKey);
  Bytes value = keys.seed().to_bytes();
  auto putting = kv->put(key, std::move(value));
  CO_TRYV(co_await std::move(putting));
  co_return Result<void>();
}

AsyncResult<std::optional<IdentityKeys>> load_pending_login_key(std::shared_ptr<KvStore> kv) {
  const std::string key(kPendingLoginSigningKey);
  auto getting = kv->get(key);
  CO_TRY(std::optional<Bytes> stored, co_await std::move(getting));
  if (!stored || stored->empty()) co_return std::optional<IdentityKeys>();
  const SecretBytes seed(std::move(*stored));
  // A stored seed that is refused comes back as no pending key, whereas load_or_create reports an
  // error for its entry.
  co_return IdentityKeys::from_seed(seed);
}

AsyncResult<void> clear_pending_login_key(std::shared_ptr<KvStore> kv) {
  const std::string key(kPendingLoginSigningKey);
  // Overwrites the entry with an empty value, which load_pending_login_key treats like a missing
  // one.
  auto putting = kv->put(key, Bytes());
  CO_TRYV(co_await std::move(putting));
  co_return Result<void>();
}

// In BIP-39 a 32-byte seed becomes 24 words: 256 bits plus 8 checksum bits, at 11 bits per word.
Result<std::string> to_mnemonic(const IdentityKeys& keys) {
  auto phrase = bip39::encode(keys.seed());
  if (!phrase) return fail(message_e("crypto-identity-to-mnemonic-1", phrase.error().text()));
  return std::move(*phrase);
}

Result<IdentityKeys> from_mnemonic(std::string_view phrase) {
  const std::optional<std::string> normal = normalize_phrase(phrase);
  if (!normal) {
    return fail(message_e("crypto-identity-from-mnemonic-1", "the phrase is not valid text"));
  }
  auto entropy = bip39::decode(*normal);
  if (!entropy) return fail(message_e("crypto-identity-from-mnemonic-1", entropy.error().text()));
  // BIP-39 also defines shorter phrases, such as 12 words for 16 bytes. They cannot be a seed
  // here, and the unchecked dereference below relies on this test.
  if (entropy->size() != kSeedSize) return fail(message("crypto-identity-from-mnemonic-2"));
  return *IdentityKeys::from_seed(*entropy);
}

// A phrase that cannot be decoded gives false, just like a valid phrase for another identity.
bool mnemonic_matches(ByteView identity_public_key, std::string_view phrase) {
  auto keys = from_mnemonic(phrase);
  return keys && constant_time_equal(keys->public_key(), identity_public_key);
}

Result<IdentityKeys> from_password(std::string_view account, std::string_view password, ByteView oprf_output) {
  // Counts code points, not bytes, so accented letters do not make a password pass as longer. The
  // test comes before the costly Argon2 run.
  if (scalar_count(password) < kMinPasswordLen) {
    return fail(format_message(i18n::current_language(), "crypto-identity-from-password-1",
                               {{"MIN_PASSWORD_LEN", static_cast<double>(kMinPasswordLen)}}));
  }
  const SecretBytes seed = TRY(derive_seed_from_password(account, password, oprf_output));
  return *IdentityKeys::from_seed(seed);
}

// Returns the signature itself, not a Result, so callers such as sign_history_request have no
// error path.
Bytes sign_with_identity(const IdentityKeys& keys, ByteView message) {
  auto sig = ed25519::sign(keys.seed(), message);
  // Only the empty default value has no 32-byte seed; signing with it is a programming error.
  if (!sig) std::abort();
  return std::move(*sig);
}

}  // namespace ravik::crypto
