// Decodes arbitrary bytes as an MLSMessage. Whatever decodes must re-encode to the same bytes:
// the codec accepts exactly one encoding of each value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "crypto/mls/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ravik::ByteView input(data, size);
  auto message = ravik::mls::decode<ravik::mls::MlsMessage>(input);
  if (!message) return 0;
  auto again = ravik::mls::encode(*message);
  if (!again || ravik::ByteView(*again).size() != size || !std::equal(again->begin(), again->end(), data)) {
    std::abort();
  }
  return 0;
}
