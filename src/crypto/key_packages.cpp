/*
 * Turns key packages, GroupInfo and device certificates into the bytes that leave the device, and
 * checks those that arrive. key_package makes and stores a package, encode_key_package wraps it in
 * an MlsMessage, and decode_key_package unwraps and validates one before returning it. Failures on
 * the MLS side carry a code that names the step. The two certificate functions sign and verify the
 * same input built from `first` and `second`, so both sides must pass these in the same order.
 */
#include "crypto/key_packages.h"

#include <chrono>

#include "common/address.h"
#include "crypto/mls/ratchet_tree.h"
#include "crypto/mls/tls_codec.h"
#include "crypto/mls/tree_validation.h"
#include "crypto/mls_errors.h"
#include "crypto/primitives.h"

namespace ravik::mls {

Result<KeyPackage> key_package(const MlsContext& context) {
  auto made = make_key_package(own_leaf_options(context), context.signer.private_key);
  if (!made) return fail(mls_error("crypto-mls-key-package-1", made.error()));
  // Tried before the storage is written, so a package that cannot be referenced leaves nothing
  // behind in it.
  if (!make_key_package_ref(made->key_package)) {
    return fail(mls_error("crypto-mls-key-package-1", Error("mls: the key package has no reference")));
  }
  // The whole result is stored, private keys included, while the caller gets only the public
  // package.
  context.provider->storage.write([&](Storage& map) { store_key_package(map, *made); });
  return std::move(made->key_package);
}

Result<Bytes> encode_key_package(const KeyPackage& key_package) {
  MlsMessage message;
  // Copied so that the outer and inner versions agree; decode_key_package refuses a message unless
  // both are MLS 1.0.
  message.version = key_package.version;
  message.message = key_package;
  auto bytes = encode(message);
  if (!bytes) return fail(mls_error("crypto-mls-encode-key-package-1", bytes.error()));
  return std::move(*bytes);
}

Result<KeyPackage> decode_key_package(const MlsContext&, ByteView bytes) {
  auto message = decode<MlsMessage>(bytes);
  if (!message) return fail(mls_error("crypto-mls-decode-key-package-1", message.error()));
  // An MlsMessage can hold other kinds of content, such as a Welcome; get_if then gives null and
  // the bytes are refused.
  auto* kp = std::get_if<KeyPackage>(&message->message);
  if (!kp) return fail(mls_error("crypto-mls-decode-key-package-3"));
  if (message->version != kMls10 || kp->version != kMls10) {
    return fail(mls_error("crypto-mls-decode-key-package-2", Error("mls: not an MLS 1.0 key package")));
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  GroupParameters params;
  // Seconds since the Unix epoch by the system clock, so a device whose clock is far off can
  // refuse a package that is within its lifetime.
  params.now = static_cast<std::uint64_t>(now.count());
  // An empty tree is passed because the package is judged on its own here, before it belongs to
  // any group.
  auto valid = validate_key_package(PublicTree{}, *kp, params);
  if (!valid) return fail(mls_error("crypto-mls-decode-key-package-2", valid.error()));
  return std::move(*kp);
}

Bytes key_package_signature_key(const KeyPackage& key_package) { return key_package.leaf_node.signature_key; }

Result<Bytes> export_group_info_with_tree(const MlsContext&, const GroupState& group) {
  auto info = group.group_info(true, true);
  if (!info) return fail(mls_error("crypto-mls-export-group-info-with-tree-1", info.error()));
  MlsMessage message;
  message.message = std::move(*info);
  auto bytes = encode(message);
  if (!bytes) return fail(mls_error("crypto-mls-export-group-info-with-tree-2", bytes.error()));
  return std::move(*bytes);
}

}  // namespace ravik::mls

namespace ravik::crypto {

Bytes sign_device_cert(const IdentityKeys& identity, ByteView first, ByteView second) {
  // The seed of real IdentityKeys is always 32 bytes, so signing cannot fail.
  auto signature = ed25519::sign(identity.seed(), common::device_cert_signing_input(first, second));
  // Should signing fail, the result is empty, which verify_device_cert refuses by its length.
  return signature ? std::move(*signature) : Bytes{};
}

bool verify_device_cert(ByteView identity_public_key, ByteView first, ByteView second, ByteView signature) {
  if (identity_public_key.size() != ed25519::kPublicKeySize || signature.size() != ed25519::kSignatureSize) {
    return false;
  }
  // verify() refuses a key that is not a valid point as well as a bad signature.
  return ed25519::verify(identity_public_key, common::device_cert_signing_input(first, second), signature);
}

}  // namespace ravik::crypto
