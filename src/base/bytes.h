#pragma once
// Byte strings and their hexadecimal text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ravik {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, unchanged.
Bytes to_bytes(std::string_view text);
ByteView as_bytes(std::string_view text);
std::string_view as_text(ByteView bytes);

// Lower-case hexadecimal, two digits a byte.
std::string to_hex(ByteView bytes);
// The value of one hexadecimal digit in either case, or -1.
int hex_value(char c);
// Reads hexadecimal digits in either case; nothing for an odd length or a non-digit.
std::optional<Bytes> from_hex(std::string_view hex);

// The low `size` bytes of `v` written big-endian at `out`, and read back.
void put_be(std::uint8_t* out, std::uint64_t v, std::size_t size);
std::uint64_t get_be(const std::uint8_t* in, std::size_t size);

// a followed by b.
Bytes concat(ByteView a, ByteView b);
void append(Bytes& out, ByteView more);

}  // namespace ravik
