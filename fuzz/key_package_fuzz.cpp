// Decodes arbitrary bytes as a KeyPackage and builds its signed forms. Whatever decodes must
// re-encode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "crypto/mls/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ravik::ByteView input(data, size);
  auto key_package = ravik::mls::decode<ravik::mls::KeyPackage>(input);
  if (!key_package) return 0;
  auto again = ravik::mls::encode(*key_package);
  if (!again || again->size() != size || !std::equal(again->begin(), again->end(), data)) std::abort();
  if (!ravik::mls::encode_key_package_tbs(*key_package)) std::abort();
  if (!ravik::mls::encode_leaf_node_tbs(key_package->leaf_node, input.first(size / 2), 7)) std::abort();
  return 0;
}
