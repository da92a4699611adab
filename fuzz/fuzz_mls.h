#pragma once
// The MLS side of a device for the fuzz targets and their seed writer: a context over a storage
// map, as a signed-in session holds one.
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "crypto/mls_storage.h"
#include "crypto/primitives.h"

namespace ravik::fuzz {

// The context of a device whose signature key is in the storage; none when it is not there.
inline std::optional<mls::MlsContext> context_over(std::shared_ptr<mls::MlsProvider> provider,
                                                   ByteView signer_public, std::string_view identity) {
  auto key = provider->storage.read([&](const mls::Storage& map) { return mls::load_signature_key(map, signer_public); });
  if (!key) return std::nullopt;
  mls::MlsContext context;
  context.provider = std::move(provider);
  context.signer = mls::MlsSigner{std::move(*key), Bytes(signer_public.begin(), signer_public.end())};
  context.signature_key = context.signer.public_key;
  context.credential.credential_type = mls::credential_type::kBasic;
  context.credential.identity = to_bytes(identity);
  return context;
}

// A device with a fresh signature key and nothing else.
inline mls::MlsContext new_device(std::string_view identity) {
  auto provider = mls::new_storage();
  auto pair = crypto::ed25519::generate();
  provider->storage.write([&](mls::Storage& map) { mls::store_signature_key(map, pair.public_key, pair.seed); });
  return *context_over(std::move(provider), pair.public_key, identity);
}

}  // namespace ravik::fuzz
