#pragma once
// Links of the client's own kind (web links on a node, "ravik://" links, bare ids and user
// addresses) read into an AppLink, and the link texts built back.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "common/uuid.h"

namespace ravik::common {

namespace link_target {
struct Server {
  Uuid id;
  friend bool operator==(const Server&, const Server&) = default;
};
struct Conversation {
  Uuid id;
  friend bool operator==(const Conversation&, const Conversation&) = default;
};
struct Invite {
  std::string code;
  friend bool operator==(const Invite&, const Invite&) = default;
};
struct User {
  std::string username;                    // lower case
  std::optional<std::string> fingerprint;  // lower case
  friend bool operator==(const User&, const User&) = default;
};
struct Id {
  Uuid id;
  friend bool operator==(const Id&, const Id&) = default;
};
}  // namespace link_target

using LinkTarget = std::variant<link_target::Server, link_target::Conversation, link_target::Invite,
                                link_target::User, link_target::Id>;

struct AppLink {
  std::optional<std::string> node;  // lower-case host, with its port when the link has one
  LinkTarget target;
  friend bool operator==(const AppLink&, const AppLink&) = default;
};

std::optional<AppLink> parse_app_link(std::string_view text);
std::string link_path(const LinkTarget& target);
// The base without trailing "/" followed by the path.
std::string link_url(std::string_view base, const LinkTarget& target);
// Scheme ("http" or "https"), "://" and the node of a link that has a scheme and a node.
std::optional<std::string> link_node_url(std::string_view text);
// The lower-case host part of a link or address text.
std::string link_host(std::string_view text);
// The text after "https://", "http://" or "ravik://" (ASCII case ignored).
std::optional<std::string_view> strip_link_scheme(std::string_view text);
// The first 8 bytes as 16 lower-case hexadecimal digits (fewer for a shorter key).
std::string key_fingerprint(ByteView key);

}  // namespace ravik::common
