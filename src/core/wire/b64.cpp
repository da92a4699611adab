#include "core/wire/b64.h"

#include <array>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "i18n/i18n.h"

namespace ravik::wire {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kNotBase64 = 0xFF;

constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> values{};
  for (auto& v : values) v = kNotBase64;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return values;
}
constexpr std::array<std::uint8_t, 256> kValues = make_values();

// A character as it can be shown safely in an error text.
std::string shown(char c) {
  const auto byte = static_cast<std::uint8_t>(c);
  if (byte >= 0x21 && byte <= 0x7E) return fmt::format("'{}'", c);
  return fmt::format("0x{:02X}", byte);
}

Error not_base64(const std::string& fault) {
  return Error(format_message(i18n::current_language(), "core-from-b64-1", {{"e", fault}}));
}

}  // namespace

std::string to_b64(ByteView bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<Bytes> from_b64(std::string_view text) {
  // Padding may only be the last one or two characters; find where the data characters end.
  std::size_t data_end = text.size();
  while (data_end > 0 && text[data_end - 1] == '=') --data_end;
  const std::size_t padding = text.size() - data_end;

  for (std::size_t i = 0; i < data_end; ++i) {
    const char c = text[i];
    if (c == '=') return fail(not_base64("invalid padding"));
    if (kValues[static_cast<std::uint8_t>(c)] == kNotBase64) {
      return fail(not_base64(fmt::format("invalid character {} at offset {}", shown(c), i)));
    }
  }
  if (text.size() % 4 != 0) return fail(not_base64(fmt::format("invalid length {}", text.size())));
  // With the length a multiple of four, the padding the data needs is 4 - data_end % 4 (or none);
  // one data character alone in a group cannot hold a byte, so three "=" are never right.
  const std::size_t needed = data_end % 4 == 0 ? 0 : 4 - data_end % 4;
  if (padding != needed || needed == 3) return fail(not_base64("invalid padding"));

  Bytes out;
  out.reserve(data_end / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_end; ++i) {
    acc = (acc << 6) | kValues[static_cast<std::uint8_t>(text[i])];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Bits of the last data character that fall outside any byte must be zero, or two texts
  // would decode to the same bytes.
  if (bits > 0 && (acc & ((1U << bits) - 1U)) != 0) {
    const std::size_t last = data_end - 1;
    return fail(
        not_base64(fmt::format("invalid last character {} at offset {}", shown(text[last]), last)));
  }
  return out;
}

}  // namespace ravik::wire
