/*
 * Converts between text, raw bytes, hexadecimal digits and big-endian integers. The functions
 * share no state; from_hex decodes through hex_value and accepts whatever to_hex writes. Results
 * of as_bytes and as_text borrow the caller's storage, while Bytes and string results own theirs.
 */
#include "base/bytes.h"

namespace ravik {

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

ByteView as_bytes(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::string_view as_text(ByteView bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string to_hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Bytes> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(hex.size() / 2);
  // The even length checked above keeps hex[i + 1] in range.
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_value(hex[i]);
    int lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "2f" gives 2 << 4 | 15 = 47.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

void put_be(std::uint8_t* out, std::uint64_t v, std::size_t size) {
  // Fills from the last byte back, so 0x1234 with size 2 stores 12 34; size 0 writes nothing.
  for (std::size_t i = size; i-- > 0;) {
    out[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

std::uint64_t get_be(const std::uint8_t* in, std::size_t size) {
  std::uint64_t v = 0;
  // Past eight bytes, the earliest ones shift out of v.
  for (std::size_t i = 0; i < size; ++i) v = (v << 8) | in[i];
  return v;
}

Bytes concat(ByteView a, ByteView b) {
  Bytes out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// more must not view out itself, since insert may reallocate the storage being read.
void append(Bytes& out, ByteView more) { out.insert(out.end(), more.begin(), more.end()); }

}  // namespace ravik
