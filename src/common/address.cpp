/*
 * A set of stateless helpers for user@node addresses, version strings, byte strings to be signed,
 * sealed sizes and the question whether an IP address is public. Text is split and checked by
 * hand, and most malformed input gives an empty optional or false. The IPv6 check hands addresses
 * that carry an IPv4 one to the IPv4 check, which looks them up in a table of blocked ranges.
 */
#include "common/address.h"

#include <array>
#include <charconv>
#include <limits>

#include "common/text.h"

namespace ravik::common {

namespace {

// Takes digits only, so a sign or a space fails; `out` is written only on success. Checking the
// limit after each digit keeps the 64-bit value from overflowing: 4294967295 passes, 4294967296
// does not.
bool parse_u32(std::string_view digits, std::uint32_t& out) {
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return false;
  }
  out = static_cast<std::uint32_t>(value);
  return true;
}

struct V4Range {
  std::uint32_t base;
  int prefix;
};

constexpr std::uint32_t v4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// The array size must match the number of entries: a spare element would be zero-filled, and its
// prefix 0 matches every address.
constexpr std::array<V4Range, 14> kBlockedV4 = {{
    {v4(0, 0, 0, 0), 8},
    {v4(10, 0, 0, 0), 8},
    {v4(100, 64, 0, 0), 10},
    {v4(127, 0, 0, 0), 8},
    {v4(169, 254, 0, 0), 16},
    {v4(172, 16, 0, 0), 12},
    {v4(192, 0, 0, 0), 24},  // protocol assignments (NAT64 discovery, DS-Lite and others)
    {v4(192, 0, 2, 0), 24},
    {v4(192, 168, 0, 0), 16},
    {v4(198, 18, 0, 0), 15},  // benchmarking, often routed inside a network
    {v4(198, 51, 100, 0), 24},
    {v4(203, 0, 113, 0), 24},
    {v4(224, 0, 0, 0), 4},
    {v4(240, 0, 0, 0), 4},  // includes 255.255.255.255
}};

bool in_v4_range(std::uint32_t ip, const V4Range& r) {
  const std::uint32_t mask = r.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - r.prefix);
  return (ip & mask) == (r.base & mask);
}

}  // namespace

UserAddress::UserAddress(std::string user_name, std::string_view node_host)
    : user(std::move(user_name)), node(ascii_lower(node_host)) {}

std::string UserAddress::text() const { return user + "@" + node; }

// Text without an @ comes back whole, even when empty. Otherwise the last @ splits it, and an
// empty user or another node gives nullopt.
std::optional<std::string> strip_own_node(std::string_view address, std::string_view node) {
  const auto at = address.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  const auto user = address.substr(0, at);
  if (!user.empty() && ascii_iequals(address.substr(at + 1), node)) return std::string(user);
  return std::nullopt;
}

// The user must match exactly, the node in any ASCII case; unlike strip_own_node, a missing @ is a
// refusal.
bool is_user_at_node(ByteView bytes, std::string_view user, std::string_view node) {
  const auto text = as_text(bytes);
  if (!is_valid_utf8(text)) return false;
  const auto at = text.rfind('@');
  if (at == std::string_view::npos) return false;
  return text.substr(0, at) == user && ascii_iequals(text.substr(at + 1), node);
}

// Missing parts count as zero and a suffix from - or + is cut: "1.2-rc1" gives 1.2.0. An empty
// part, as in "1..2", fails, and text after a third dot is not looked at.
std::optional<Version> parse_version(std::string_view text) {
  text = trim_unicode_space(text);
  text = text.substr(0, text.find_first_of("-+"));
  std::array<std::uint32_t, 3> parts{0, 0, 0};
  std::size_t index = 0;
  std::size_t start = 0;
  while (index < parts.size()) {
    const auto dot = text.find('.', start);
    const auto piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!parse_u32(piece, parts[index])) return std::nullopt;
    ++index;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return Version{parts[0], parts[1], parts[2]};
}

// False also when either side cannot be parsed. As suffixes are cut, 1.2.0-beta and 1.2.0 yield
// the same numbers.
bool is_older_version(std::string_view a, std::string_view b) {
  const auto va = parse_version(a);
  const auto vb = parse_version(b);
  if (!va || !vb) return false;
  return *va < *vb;
}

// The zero bytes mark where each part ends, so "ab" with "c" differs from "a" with "bc".
Bytes signing_input(ByteView label, ByteView first, ByteView second) {
  Bytes out;
  out.reserve(label.size() + first.size() + second.size() + 2);
  append(out, label);
  out.push_back(0);
  append(out, first);
  out.push_back(0);
  append(out, second);
  return out;
}

Bytes key_change_signing_input(ByteView first, ByteView second) {
  return signing_input(as_bytes(kKeyChangeLabel), first, second);
}

Bytes device_cert_signing_input(ByteView first, ByteView second) {
  return signing_input(as_bytes(kDeviceCertLabel), first, second);
}

Bytes account_deletion_statement(std::string_view user_id_text) {
  Bytes out;
  // No zero byte goes between label and id here, unlike in signing_input.
  out.reserve(kAccountDeletionLabel.size() + user_id_text.size());
  append(out, as_bytes(kAccountDeletionLabel));
  append(out, as_bytes(user_id_text));
  return out;
}

std::uint64_t sealed_size(std::uint64_t n) {
  constexpr std::uint64_t kChunk = 1'048'576;
  constexpr std::uint64_t kTag = 16;
  // Rounds up, and empty input still takes one chunk: 0 gives 16, 1048576 gives 1048592, and
  // 1048577 needs two tags, giving 1048609.
  const std::uint64_t chunks = n == 0 ? 1 : n / kChunk + (n % kChunk != 0 ? 1 : 0);
  return n + kTag * chunks;
}

bool is_public_address(const boost::asio::ip::address_v4& address) {
  const std::uint32_t ip = address.to_uint();
  for (const auto& r : kBlockedV4) {
    if (in_v4_range(ip, r)) return false;
  }
  return true;
}

namespace {

// The IPv4 address in four bytes of an IPv6 one.
boost::asio::ip::address_v4 v4_at(const boost::asio::ip::address_v6::bytes_type& b, std::size_t at) {
  return boost::asio::ip::address_v4(v4(b[at], b[at + 1], b[at + 2], b[at + 3]));
}

bool zero_bytes(const boost::asio::ip::address_v6::bytes_type& b, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

}  // namespace

bool is_public_address(const boost::asio::ip::address_v6& address) {
  const auto b = address.to_bytes();
  if (address.is_unspecified() || address.is_loopback()) return false;
  // Forms that carry an IPv4 address reach that address (through a translator or a tunnel
  // relay on the way), so they are judged by it: IPv4-mapped ::ffff:0:0/96, IPv4-compatible
  // ::/96, NAT64 64:ff9b::/96 and 6to4 2002::/16.
  const bool mapped = zero_bytes(b, 0, 10) && b[10] == 0xff && b[11] == 0xff;
  const bool compatible = zero_bytes(b, 0, 12);
  const bool nat64 = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zero_bytes(b, 4, 12);
  if (mapped || compatible || nat64) return is_public_address(v4_at(b, 12));
  // Here it follows the two prefix bytes: 2002:a00:1:: carries 10.0.0.1.
  if (b[0] == 0x20 && b[1] == 0x02) return is_public_address(v4_at(b, 2));
  if (b[0] == 0xff) return false;                       // multicast ff00::/8
  if ((b[0] & 0xfe) == 0xfc) return false;              // unique local fc00::/7
  // Testing just the top bit of the second byte covers both ranges, 0x80 to 0xff.
  if (b[0] == 0xfe && (b[1] & 0x80) == 0x80) return false;  // link-local fe80::/10, site-local fec0::/10
  return true;
}

bool is_public_address(const boost::asio::ip::address& address) {
  return address.is_v4() ? is_public_address(address.to_v4()) : is_public_address(address.to_v6());
}

}  // namespace ravik::common
