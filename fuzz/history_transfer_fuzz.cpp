// A sealed history transfer as the requesting device receives it: the input is its private key
// (32 bytes), the request id (16 bytes) and the blob. A blob that opens gives a plaintext that is
// no longer than the blob; the rest of the input sealed to the same key opens to itself, under no
// other request id. The blob read as the saved request text writes and reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/history_transfer.h"
#include "crypto/primitives.h"
#include "fuzz_input.h"

namespace {

namespace c = ravik::crypto;
using ravik::fuzz::check;
using ravik::fuzz::same;

void saved_request(std::string_view text) {
  auto saved = c::read_saved_transfer_code(text);
  if (!saved || !*saved) return;
  auto again = c::read_saved_transfer_code(c::write_saved_transfer_code(**saved));
  check(again && *again && (*again)->id == (*saved)->id && (*again)->code == (*saved)->code);
  check(same((*again)->private_key, (*saved)->private_key));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 48) return 0;
  const ravik::ByteView private_key(data, 32);
  const ravik::ByteView request_id(data + 32, 16);
  const ravik::ByteView blob(data + 48, size - 48);
  if (auto plain = c::history_transfer::open(private_key, request_id, blob)) check(plain->size() < blob.size());
  saved_request(ravik::as_text(blob));

  auto public_key = c::x25519::public_from_private(private_key);
  if (!public_key) return 0;
  auto sealed = c::history_transfer::seal(*public_key, request_id, blob);
  check(sealed.has_value());
  auto opened = c::history_transfer::open(private_key, request_id, *sealed);
  check(opened && same(*opened, blob));
  ravik::Bytes other_id(request_id.begin(), request_id.end());
  other_id[0] ^= 0x80;
  check(!c::history_transfer::open(private_key, other_id, *sealed));
  return 0;
}
