#pragma once
// What lets others bring this device into a group or rejoin one: its key packages, the group's
// signed GroupInfo with the tree, and the certificate by which the account vouches for the
// device's MLS signature key.
#include "base/bytes.h"
#include "base/result.h"
#include "crypto/identity.h"
#include "crypto/mls/messages.h"
#include "crypto/mls_groups.h"
#include "crypto/mls_storage.h"

namespace ravik::mls {

// A fresh key package of this device; its private keys are kept in the storage for the Welcome
// that may come, so save the storage after publishing it.
Result<KeyPackage> key_package(const MlsContext& context);
Result<Bytes> encode_key_package(const KeyPackage& key_package);
// A claimed key package, checked as a received one must be (signature, leaf, lifetime).
Result<KeyPackage> decode_key_package(const MlsContext& context, ByteView bytes);
Bytes key_package_signature_key(const KeyPackage& key_package);

// The current epoch's GroupInfo with the tree and the external key; the group is unchanged.
Result<Bytes> export_group_info_with_tree(const MlsContext& context, const GroupState& group);

}  // namespace ravik::mls

namespace ravik::crypto {

// The account's signature over (address text, device MLS signature key).
Bytes sign_device_cert(const IdentityKeys& identity, ByteView first, ByteView second);
// False for any malformed input or bad signature; never an error.
bool verify_device_cert(ByteView identity_public_key, ByteView first, ByteView second, ByteView signature);

}  // namespace ravik::crypto
