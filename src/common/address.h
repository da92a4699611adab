#pragma once
// User addresses, version texts, signing inputs, sealed blob sizes and the public-address test.
#include <boost/asio/ip/address.hpp>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace ravik::common {

// A user qualified by a node; the node is lower-cased when the address is built.
struct UserAddress {
  std::string user;
  std::string node;

  UserAddress(std::string user_name, std::string_view node_host);
  // user "@" node.
  std::string text() const;
  friend bool operator==(const UserAddress&, const UserAddress&) = default;
};

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

inline constexpr std::string_view kClientVersion = "1.4.2";

// The user part of `address` when it names no node or names `node` (ASCII case ignored).
std::optional<std::string> strip_own_node(std::string_view address, std::string_view node);
// True when `bytes` is the UTF-8 text user "@" node: user exact, node ignoring ASCII case.
bool is_user_at_node(ByteView bytes, std::string_view user, std::string_view node);

// "1.2.3", "1.2", "1"; a "-" or "+" suffix is dropped; pieces after the third are ignored.
std::optional<Version> parse_version(std::string_view text);
// False when either text does not parse.
bool is_older_version(std::string_view a, std::string_view b);

// Fixed labels of the two signed statements (19 and 20 ASCII bytes).
inline constexpr std::string_view kKeyChangeLabel = "ravik-key-change-v1";
inline constexpr std::string_view kDeviceCertLabel = "ravik-device-cert-v1";

// label, 0x00, first, 0x00, second.
Bytes signing_input(ByteView label, ByteView first, ByteView second);
Bytes key_change_signing_input(ByteView first, ByteView second);
Bytes device_cert_signing_input(ByteView first, ByteView second);

// The statement an account signs to be deleted: this 24-byte label, then the account's user id
// as lower-case hyphenated text, with no separator (60 bytes).
inline constexpr std::string_view kAccountDeletionLabel = "ravik-account-delete-v1:";
Bytes account_deletion_statement(std::string_view user_id_text);

// Length of a blob after sealing in 1 MiB chunks with a 16-byte tag each (an empty blob is one
// empty chunk).
std::uint64_t sealed_size(std::uint64_t n);

// False for loopback, private, link-local, site-local, shared, documentation, benchmarking,
// multicast, reserved and unspecified addresses; an IPv6 address that embeds an IPv4 one
// (IPv4-mapped, IPv4-compatible, NAT64 64:ff9b::/96, 6to4) is judged as that IPv4 address.
bool is_public_address(const boost::asio::ip::address& address);
bool is_public_address(const boost::asio::ip::address_v4& address);
bool is_public_address(const boost::asio::ip::address_v6& address);

}  // namespace ravik::common
