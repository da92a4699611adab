/*
 * Handles both ends of a history transfer between two devices of an account. The requester gets a
 * key pair from new_transfer_keys, signs a message that includes the public key, and can store the
 * private key as JSON until the reply arrives. The other end verifies that signature and seals the
 * history to the public key, with the request id as associated data, and open reverses this with
 * the matching private key and the same id. Both ends derive the short code from the public key
 * alone, so equal codes point to equal keys. Nothing here keeps state between calls.
 */
#include "crypto/history_transfer.h"

#include <nlohmann/json.hpp>

#include <cstdio>

#include "crypto/hpke.h"
#include "crypto/json_strict.h"
#include "crypto/mls/tls_codec.h"
#include "i18n/i18n.h"

namespace ravik::crypto {

namespace {

// Fixed labels of the exchange; every client uses the same values.
constexpr std::string_view kTransferInfoLabel = "ravik.history-transfer.v1";
constexpr std::string_view kRequestLabel = "ravik.history-request.v1";
constexpr std::string_view kCodeLabel = "ravik.history-code.v1";
// The labels go into signatures, code hashes and the HPKE info, so a changed byte would stop
// clients from understanding each other. These checks turn an edit that alters a length into a
// build error.
static_assert(kTransferInfoLabel.size() == 25);
static_assert(kRequestLabel.size() == 24);
static_assert(kCodeLabel.size() == 21);

constexpr hpke::Aead kAead = hpke::Aead::kChaCha20Poly1305;
constexpr std::uint8_t kBlobVersion = 1;

// Puts the lower layer's error text into the translated message as its "e" parameter, so the
// original cause stays visible.
Error crypto_error(std::string_view id, const Error& cause) {
  return Error(format_message(i18n::current_language(), id, {{"e", cause.text()}}));
}

Error bad_saved(std::string_view why) { return Error("saved transfer request: " + std::string(why)); }

}  // namespace

Result<HistoryTransferKeys> new_transfer_keys() {
  // The operating system's generator behind libsodium does not report failure (it aborts).
  const SecretBytes ikm = random_secret(32);
  // The random bytes are input key material, not the private key itself: derive_key_pair runs them
  // through HKDF and computes the public half from the result.
  auto pair = hpke::derive_key_pair(ikm);
  if (!pair) return fail(crypto_error("crypto-history-transfer-new-transfer-keys-2", pair.error()));
  return HistoryTransferKeys{std::move(pair->private_key), std::move(pair->public_key)};
}

// The zero bytes keep name and device id apart, so "ab" with "c" and "a" with "bc" give different
// messages. No separator precedes the public key; that boundary rests on the device id's fixed 16
// bytes. A 5-byte name gives 24 + 2 + 5 + 16 + 32 = 79 bytes. Signer and verifier both build the
// message here, so a layout change invalidates existing signatures.
Bytes history_request_message(ByteView user_name, ByteView device_id, ByteView hpke_public_key) {
  Bytes m;
  m.reserve(kRequestLabel.size() + 2 + user_name.size() + device_id.size() + hpke_public_key.size());
  append(m, as_bytes(kRequestLabel));
  m.push_back(0);
  append(m, user_name);
  m.push_back(0);
  append(m, device_id);
  append(m, hpke_public_key);
  return m;
}

Bytes sign_history_request(const IdentityKeys& keys, ByteView user_name, ByteView device_id,
                           ByteView hpke_public_key) {
  return sign_with_identity(keys, history_request_message(user_name, device_id, hpke_public_key));
}

bool verify_history_request(ByteView identity_public_key, ByteView user_name, ByteView device_id,
                            ByteView hpke_public_key, ByteView signature) {
  // A wrong length gives the same plain false as a bad signature, before the message is built.
  if (identity_public_key.size() != ed25519::kPublicKeySize || signature.size() != ed25519::kSignatureSize) {
    return false;
  }
  // The verifier also refuses public keys that are not valid points.
  return ed25519::verify(identity_public_key, history_request_message(user_name, device_id, hpke_public_key),
                         signature);
}

std::string history_code(ByteView hpke_public_key) {
  const Bytes h = sha256(concat(as_bytes(kCodeLabel), hpke_public_key));
  // Reads the first four hash bytes as a big-endian number, independent of the machine's byte
  // order. The bytes 00 0f 42 47 give 1,000,007, whose remainder is 7 and whose code is "000007".
  // Widening before the shift keeps a high first byte out of the sign bit of an int.
  const std::uint32_t x = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) |
                          (std::uint32_t{h[2]} << 8) | std::uint32_t{h[3]};
  // The remainder is at most 999,999, so six digits and the terminating null fit.
  char digits[8];
  std::snprintf(digits, sizeof digits, "%06u", static_cast<unsigned>(x % 1'000'000));
  return std::string(digits, 6);
}

namespace history_transfer {

Result<Bytes> seal(ByteView recipient_public_key, ByteView request_id, ByteView plaintext) {
  // The request id is authenticated but not stored in the blob, so the opener must supply the same
  // bytes itself.
  auto sealed = hpke::seal_base(kAead, recipient_public_key, as_bytes(kTransferInfoLabel), request_id, plaintext);
  if (!sealed) return fail(crypto_error("crypto-history-transfer-seal-1", sealed.error()));
  mls::Writer w;
  w.u8(kBlobVersion);
  w.opaque(sealed->enc);
  w.opaque(sealed->ciphertext);
  auto blob = std::move(w).finish();
  if (!blob) return fail(crypto_error("crypto-history-transfer-seal-2", blob.error()));
  return blob;
}

Result<Bytes> open(ByteView private_key, ByteView request_id, ByteView blob) {
  if (blob.empty()) return fail(std::string(tr("crypto-history-transfer-open-1")));
  // Tested before parsing, because the layout of the following bytes depends on the version.
  if (blob[0] != kBlobVersion) {
    return fail(format_message(i18n::current_language(), "crypto-history-transfer-open-2",
                               {{"version", std::to_string(blob[0])}}));
  }
  // Bytes after the two vectors are ignored: later versions of the format may append to it.
  mls::Reader r(blob.subspan(1));
  auto enc = r.opaque();
  if (!enc) return fail(crypto_error("crypto-history-transfer-open-3", enc.error()));
  auto ciphertext = r.opaque();
  if (!ciphertext) return fail(crypto_error("crypto-history-transfer-open-3", ciphertext.error()));
  // A different private key, request id or ciphertext makes this fail; no partial plaintext is
  // returned.
  auto plain = hpke::open_base(kAead, *enc, private_key, as_bytes(kTransferInfoLabel), request_id, *ciphertext);
  if (!plain) return fail(crypto_error("crypto-history-transfer-open-4", plain.error()));
  return plain;
}

}  // namespace history_transfer

std::string write_saved_transfer_code(const SavedTransferCode& saved) {
  // Keys in byte order, as every other local row writes them.
  nlohmann::ordered_json j;
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // output.
  j["code"] = saved.code;
  j["id"] = saved.id.to_string();
  auto priv = nlohmann::ordered_json::array();
  for (std::uint8_t b : saved.private_key) priv.push_back(b);
  // Moved, not copied, so that no second array of key numbers escapes the zeroing below.
  j["private"] = std::move(priv);
  // Invalid UTF-8 in a string is replaced in the output; the default handler would throw instead.
  std::string out = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  for (auto& b : j["private"]) b = 0;  // the tree's copy of the key goes with it
  return out;
}

// Accepts an object with named fields, or an array in the order id, private, code, which differs
// from the order the writer uses for its object.
Result<std::optional<SavedTransferCode>> read_saved_transfer_code(std::string_view text) {
  if (text.empty()) return std::optional<SavedTransferCode>{};
  auto parsed = detail::parse_strict(text);
  if (!parsed) return fail(bad_saved("not JSON"));
  // The parsed tree holds the private key as numbers: they are zeroed however this ends.
  struct ZeroKey {
    // Refers to the tree inside parsed. This object is declared later and so destroyed first,
    // while the tree still exists.
    nlohmann::json& tree;
    ~ZeroKey() {
      nlohmann::json* priv = nullptr;
      if (tree.is_object() && tree.contains("private")) priv = &tree["private"];
      if (tree.is_array() && tree.size() == 3) priv = &tree[1];
      if (priv != nullptr && priv->is_array()) {
        for (auto& b : *priv) b = 0;
      }
    }
  } zero_key{parsed->value};
  const nlohmann::json& j = parsed->value;
  const nlohmann::json* id = nullptr;
  const nlohmann::json* priv = nullptr;
  const nlohmann::json* code = nullptr;
  if (j.is_object()) {
    for (const char* name : {"id", "private", "code"}) {
      // A repeated field is refused, so the result never depends on which of two values the parser
      // kept.
      if (parsed->duplicates.contains(name)) return fail(bad_saved(std::string("duplicate field ") + name));
    }
    const auto find = [&](const char* name) -> const nlohmann::json* {
      const auto it = j.find(name);
      return it == j.end() ? nullptr : &*it;
    };
    id = find("id");
    priv = find("private");
    code = find("code");
  } else if (j.is_array()) {
    if (j.size() != 3) return fail(bad_saved("expected 3 values, found " + std::to_string(j.size())));
    id = &j[0];
    priv = &j[1];
    code = &j[2];
  } else {
    return fail(bad_saved("not an object"));
  }
  if (id == nullptr) return fail(bad_saved("missing field id"));
  if (priv == nullptr) return fail(bad_saved("missing field private"));
  if (code == nullptr) return fail(bad_saved("missing field code"));

  if (!id->is_string()) return fail(bad_saved("id is not a string"));
  auto uuid = common::parse_uuid(id->get_ref<const std::string&>());
  if (!uuid) return fail(bad_saved("id is not a UUID"));

  if (!priv->is_array()) return fail(bad_saved("private is not an array"));
  // Must precede the loop, which writes key[i] for each element without a bounds check of its own.
  if (priv->size() != hpke::kPrivateKeySize) {
    return fail(bad_saved("private holds " + std::to_string(priv->size()) + " values, expected 32"));
  }
  SecretBytes key(hpke::kPrivateKeySize);
  for (std::size_t i = 0; i < priv->size(); ++i) {
    const auto& v = (*priv)[i];
    // The type test comes first because get would throw on a string. Negative numbers and
    // fractions fail it; 255 passes and 256 is refused.
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 255) {
      return fail(bad_saved("private holds a value that is not a byte"));
    }
    key[i] = static_cast<std::uint8_t>(v.get<std::uint64_t>());
  }

  if (!code->is_string()) return fail(bad_saved("code is not a string"));
  return std::optional<SavedTransferCode>(SavedTransferCode{*uuid, std::move(key), code->get<std::string>()});
}

}  // namespace ravik::crypto
