/*
 * Reads a text into an AppLink and builds link texts back from the parts. parse_app_link tries the
 * forms in a fixed order: a text with a scheme goes to parse_scheme_link, then a bare UUID, then a
 * user name with an optional node behind the last "@". In a path, the segment after the host ("u",
 * "c", "invite" or "join") picks the LinkTarget alternative, and link_path writes the same
 * segments. The functions share no state, and a text that fits no form yields nullopt.
 */
#include "common/app_link.h"

#include <algorithm>

#include "base/bytes.h"
#include "common/text.h"
#include "common/username.h"

namespace ravik::common {

namespace {

// Each "%" with two hexadecimal digits becomes one byte, so "%41" gives 4 * 16 + 1 = 65, "A"; a
// malformed or cut-off escape stays as written. The UTF-8 repair comes last because one character
// may be spread over several escapes.
std::string percent_decode(std::string_view value) {
  std::string bytes;
  bytes.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size()) {
      const int hi = hex_value(value[i + 1]);
      const int lo = hex_value(value[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(value[i]);
  }
  return to_valid_utf8(bytes);
}

bool has_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = decode_utf8(text, pos);
    if (is_white_space(d.code)) return true;
    pos += d.length;
  }
  return false;
}

// The fragment is cut before the query, so a "?" behind "#" belongs to the fragment.
// "Node/u/Bob/?x=1#AB" gives host "node", kind "u", value "Bob" and fingerprint "ab".
std::optional<AppLink> parse_scheme_link(std::string_view rest) {
  std::optional<std::string_view> fragment;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  rest = rest.substr(0, rest.find('?'));
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  const auto host = rest.substr(0, slash);
  auto path = rest.substr(slash + 1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto split = path.find('/');
  if (split == std::string_view::npos) return std::nullopt;
  const auto kind = path.substr(0, split);
  const std::string value = percent_decode(path.substr(split + 1));
  // Tested after decoding, so an escaped "%2F" is refused just like an extra path segment.
  if (value.empty() || value.find('/') != std::string::npos) return std::nullopt;

  // The Id target is a placeholder that each accepted kind replaces; an unknown kind returns
  // before it can be seen.
  AppLink link{ascii_lower(host), link_target::Id{}};
  if (kind == "u") {
    link_target::User user{normalize_username(value), std::nullopt};
    if (fragment && !fragment->empty()) user.fingerprint = unicode_lower(*fragment);
    link.target = std::move(user);
  } else if (kind == "c") {
    const auto id = parse_uuid(value);
    if (!id) return std::nullopt;
    link.target = link_target::Conversation{*id};
  } else if (kind == "invite") {
    link.target = link_target::Invite{value};
  } else if (kind == "join") {
    const auto id = parse_uuid(value);
    if (!id) return std::nullopt;
    link.target = link_target::Server{*id};
  } else {
    return std::nullopt;
  }
  return link;
}

}  // namespace

std::optional<std::string_view> strip_link_scheme(std::string_view text) {
  for (std::string_view scheme : {"https://", "http://", "ravik://"}) {
    if (ascii_istarts_with(text, scheme)) return text.substr(scheme.size());
  }
  return std::nullopt;
}

std::optional<AppLink> parse_app_link(std::string_view text) {
  text = trim_unicode_space(text);
  if (text.empty()) return std::nullopt;
  if (const auto rest = strip_link_scheme(text)) return parse_scheme_link(*rest);
  // Must come before the user name form, which would take a bare UUID as a name.
  if (const auto id = parse_uuid(text)) return AppLink{std::nullopt, link_target::Id{*id}};

  while (!text.empty() && text.front() == '@') text.remove_prefix(1);
  if (text.empty() || has_white_space(text) || text.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  // The last "@" splits the text, so "a@b@node" is user "a@b" on "node".
  const auto at = text.rfind('@');
  if (at == std::string_view::npos) {
    return AppLink{std::nullopt, link_target::User{normalize_username(text), std::nullopt}};
  }
  const auto user = text.substr(0, at);
  const auto node = text.substr(at + 1);
  if (user.empty() || node.empty()) return std::nullopt;
  return AppLink{ascii_lower(node), link_target::User{normalize_username(user), std::nullopt}};
}

std::string link_path(const LinkTarget& target) {
  struct Visitor {
    std::string operator()(const link_target::Server& t) const { return "/join/" + t.id.to_string(); }
    std::string operator()(const link_target::Conversation& t) const { return "/c/" + t.id.to_string(); }
    std::string operator()(const link_target::Invite& t) const { return "/invite/" + t.code; }
    std::string operator()(const link_target::User& t) const {
      std::string out = "/u/" + t.username;
      if (t.fingerprint) out += "#" + *t.fingerprint;
      return out;
    }
    // A bare id carries no kind, so it is written as a conversation link; reading that link back
    // gives a Conversation, not an Id.
    std::string operator()(const link_target::Id& t) const { return "/c/" + t.id.to_string(); }
  };
  return std::visit(Visitor{}, target);
}

std::string link_url(std::string_view base, const LinkTarget& target) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + link_path(target);
}

std::optional<std::string> link_node_url(std::string_view text) {
  text = trim_unicode_space(text);
  const auto link = parse_app_link(text);
  if (!link || !link->node) return std::nullopt;
  if (!strip_link_scheme(text)) return std::nullopt;
  const std::string_view scheme = ascii_istarts_with(text, "http://") ? "http" : "https";
  return std::string(scheme) + "://" + *link->node;
}

std::string link_host(std::string_view text) {
  text = trim_unicode_space(text);
  if (const auto rest = strip_link_scheme(text)) text = *rest;
  return ascii_lower(text.substr(0, text.find('/')));
}

// The minimum keeps first() within bounds for a key shorter than 8 bytes.
std::string key_fingerprint(ByteView key) { return to_hex(key.first(std::min<std::size_t>(key.size(), 8))); }

}  // namespace ravik::common
