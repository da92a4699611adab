/*
 * Reads web addresses in two stages: prepare rewrites the text so that a strict RFC 3986 parser
 * can take it, then Boost.URL parses and resolves it and finish brings the result to its normal
 * form. Absolute addresses and references share this path and differ in the parser called and in
 * what they are resolved against. A refusal at either stage, or a standard exception, comes out as
 * nothing.
 */
#include "common/web_url.h"

#include <unicode/idna.h>

#include <boost/url/parse.hpp>

#include <cctype>
#include <memory>
#include <string>

#include "common/text.h"

namespace ravik::common {

namespace {

bool is_special(std::string_view scheme) {
  return ascii_iequals(scheme, "http") || ascii_iequals(scheme, "https") || ascii_iequals(scheme, "ws") ||
         ascii_iequals(scheme, "wss") || ascii_iequals(scheme, "ftp") || ascii_iequals(scheme, "file");
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters that RFC 3986 allows unencoded in a path, query or fragment, plus "%" of a valid
// escape, "?" and "#" that delimit them, and "/".
bool keep_as_is(std::string_view text, std::size_t i) {
  const char c = text[i];
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // A "%" that starts no valid escape is encoded, so "50%" becomes "50%25", while "%20" is kept
  // and not encoded a second time.
  if (c == '%') return i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]);
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/?#";
  return kAllowed.find(c) != std::string_view::npos;
}

// Works byte by byte, so "é", which is C3 A9 in UTF-8, comes out as "%C3%A9".
void append_encoded(std::string& out, std::string_view text, bool seen_fragment_start) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  bool in_fragment = seen_fragment_start;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A second "#" is data inside the fragment.
    if (c == '#' && in_fragment) {
      out += "%23";
      continue;
    }
    if (c == '#') in_fragment = true;
    if (keep_as_is(text, i)) {
      out.push_back(c);
    } else {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0f]);
    }
  }
}

// The host in its ASCII form; nothing when an international name does not convert.
std::optional<std::string> ascii_host(std::string_view host) {
  bool ascii = true;
  for (char c : host) {
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  }
  // An ASCII host is only lower-cased; others go through IDNA, which turns "bücher.example" into
  // "xn--bcher-kva.example".
  if (ascii) return ascii_lower(host);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::IDNA> idna(icu::IDNA::createUTS46Instance(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, status));
  if (U_FAILURE(status)) return std::nullopt;
  icu::IDNAInfo info;
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  idna->nameToASCII_UTF8(icu::StringPiece(host.data(), static_cast<std::int32_t>(host.size())), sink, info, status);
  // Hyphen placement and DNS length limits do not make an address unreadable.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                     UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                     UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  // Both results count: status tells whether the call itself worked, while problems with the name
  // are reported in info.
  if (U_FAILURE(status) || (info.getErrors() & ~kIgnored) != 0) return std::nullopt;
  return out;
}

// The text cleaned the way a browser cleans it before reading, so that RFC 3986 can read it.
std::optional<std::string> prepare(std::string_view text, bool base_is_special) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);
  }

  // The scheme, if any.
  std::size_t pos = 0;
  // A reference without a scheme takes the one of its base, so the base decides whether the
  // browser rules apply.
  bool special = base_is_special;
  if (!s.empty() && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) {
    std::size_t i = 1;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    // Without the colon the letters belong to a relative path such as "docs/a"; pos stays 0 and
    // nothing is lower-cased.
    if (i < s.size() && s[i] == ':') {
      special = is_special(std::string_view(s).substr(0, i));
      pos = i + 1;
    }
  }
  std::string out = ascii_lower(std::string_view(s).substr(0, pos));
  std::string rest = s.substr(pos);
  if (special) {
    // Browsers read "\" as "/" before the query.
    const auto query = rest.find_first_of("?#");
    // query is npos when there is neither "?" nor "#", and the whole rest is converted. A
    // backslash after either of them stays and is later encoded as "%5C".
    for (std::size_t i = 0; i < rest.size() && i < query; ++i) {
      if (rest[i] == '\\') rest[i] = '/';
    }
  }

  std::size_t body = 0;
  if (rest.starts_with("//")) {
    // The search starts behind the two slashes, and min turns npos into the end of the text for an
    // address that stops after its host.
    const auto end = std::min(rest.find_first_of("/?#", 2), rest.size());
    std::string_view authority = std::string_view(rest).substr(2, end - 2);
    std::string userinfo;
    // "a@b@host" is split at the second "@", giving the user information "a%40b" and the host
    // "host".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string encoded;
      append_encoded(encoded, authority.substr(0, at), true);
      // Only the last "@" ends the user information; earlier ones are data.
      for (char c : encoded) {
        if (c == '@') {
          userinfo += "%40";
        } else {
          userinfo.push_back(c);
        }
      }
      userinfo.push_back('@');
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    // An IPv6 address has colons of its own, so in a bracketed host the port is looked for only
    // after "]". In both cases port keeps its colon: "a.com:8080" gives ":8080".
    if (!host.starts_with("[")) {
      if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        port = host.substr(colon);
        host = host.substr(0, colon);
      }
    } else if (const auto close = host.find(']'); close != std::string_view::npos) {
      port = host.substr(close + 1);
      host = host.substr(0, close + 1);
    }
    for (std::size_t i = 1; i < port.size(); ++i) {
      if (port[i] < '0' || port[i] > '9') return std::nullopt;
    }
    // Reached without a colon only by text right after a bracket, as in "[::1]80".
    if (!port.empty() && port[0] != ':') return std::nullopt;
    const auto converted = ascii_host(host);
    if (!converted) return std::nullopt;
    if (special && converted->empty()) return std::nullopt;
    out += "//" + userinfo + *converted + std::string(port);
    body = end;
    // A special address always has a path, "/" at least.
    if (special && (body == rest.size() || rest[body] != '/')) out.push_back('/');
  }
  append_encoded(out, std::string_view(rest).substr(body), false);
  return out;
}

void finish(boost::urls::url& u) {
  u.normalize_scheme();
  if (u.has_authority()) {
    u.set_encoded_host(ascii_lower(u.encoded_host()));
    const bool default_port = (u.scheme() == "http" && u.port() == "80") ||
                              (u.scheme() == "https" && u.port() == "443") ||
                              (u.scheme() == "ws" && u.port() == "80") || (u.scheme() == "wss" && u.port() == "443");
    if (default_port || (u.has_port() && u.port().empty())) u.remove_port();
  }
}

}  // namespace

std::optional<boost::urls::url> parse_web_url(std::string_view text) {
  try {
    const auto prepared = prepare(text, false);
    if (!prepared) return std::nullopt;
    const auto parsed = boost::urls::parse_uri(*prepared);
    if (!parsed) return std::nullopt;
    // prepare checks the host only behind "//", so "http:foo" gets through it and is refused here
    // for having no authority.
    if (is_special(parsed->scheme()) && (!parsed->has_authority() || parsed->encoded_host().empty())) {
      return std::nullopt;
    }
    // Resolving against itself removes dot segments the way reference resolution does.
    boost::urls::url out(*parsed);
    if (!out.resolve(*parsed)) return std::nullopt;
    finish(out);
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<boost::urls::url> resolve_web_url(std::string_view reference, const boost::urls::url_view& base) {
  try {
    const auto prepared = prepare(reference, is_special(base.scheme()));
    if (!prepared) return std::nullopt;
    const auto ref = boost::urls::parse_uri_reference(*prepared);
    if (!ref) return std::nullopt;
    boost::urls::url out(base);
    if (!out.resolve(*ref)) return std::nullopt;
    // Can be asked only now, because a relative reference gets its host from the base.
    if (is_special(out.scheme()) && (!out.has_authority() || out.encoded_host().empty())) return std::nullopt;
    finish(out);
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace ravik::common
