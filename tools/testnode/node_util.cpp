/*
 * Checks and decodes what clients send, and builds the replies that go back. The readers return an
 * empty optional for input they refuse, so a handler can read several fields and reject the
 * request with one test. A body goes through json_object first; the get_ functions then read
 * single fields from it and leave bytes to unb64 and ids to uuid_text. Paths and queries are cut
 * at their separators before percent escapes are undone.
 */
#include "testnode/node_state.h"

#include <sodium.h>

#include <chrono>
#include <charconv>
#include <ctime>

#include "common/uuid.h"
#include "crypto/primitives.h"

namespace ravik::testnode {

// ---- Small codecs of the node's own ----

std::string b64(ByteView bytes) {
  if (bytes.empty()) return {};
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Standard padded base64 and nothing else: no white space, no missing padding.
std::optional<Bytes> unb64(std::string_view text) {
  // Four characters give at most three bytes, so 8 characters need 6 and get 9. The extra 3 keep
  // the buffer from being empty for short text.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium reports success even when it stops early at a character it
  // cannot use. The text is accepted only if end reached its last character.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// A usable Ed25519 public key: 32 bytes of a point on the curve, not of small order.
bool is_ed25519_key(ByteView key) {
  // The size is tested first because the point check reads 32 bytes whatever the length of key.
  return key.size() == crypto::ed25519::kPublicKeySize && crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

std::string new_uuid() { return crypto::random_uuid_v4().to_string(); }

// The lower-case hyphenated form of a UUID text, or nothing.
std::optional<std::string> uuid_text(std::string_view text) {
  auto id = common::parse_uuid(text);
  if (!id) return std::nullopt;
  return id->to_string();
}

std::string now_text() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must exist: "%41" becomes 4 * 16 + 1 = 65, "A", while a lone "%4" at the end or
    // "%zz" is copied as it stands.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // An escaped plus, "%2B", was handled above and stays a plus; only a bare one becomes a space.
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

// Each piece is decoded after the cut, so "a%2Fb" stays one segment. Empty pieces are kept:
// "devices/" gives "devices" and "", which is why the loop still runs when at equals the size.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    out.push_back(percent_decode(path.substr(at, end - at), false));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return out;
}

std::map<std::string, std::string> parse_query(std::string_view target) {
  std::map<std::string, std::string> out;
  const auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    // With no further "&", amp is npos and substr takes the whole rest. "a=1&b" gives a the value
    // "1" and b an empty one.
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    std::string name = percent_decode(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    out.emplace(std::move(name), std::move(value));  // the first of a repeated name counts
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  std::int64_t v = 0;
  const auto* end = text.data() + text.size();
  // from_chars takes no leading space or plus sign and reports a number too large for 64 bits.
  // Text left over, as in "12x", is caught by comparing p with end.
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p != end || text.empty()) return std::nullopt;
  return v;
}

// ---- Replies ----

Reply json_reply(int status, const json& body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = body.dump();
  return r;
}

Reply ok_empty() {
  Reply r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = "{}";
  return r;
}

Reply error_reply(int status, std::string_view code) {
  json body = json::object();
  body["code"] = std::string(code);
  return json_reply(status, body);
}

Reply bad_request() { return error_reply(400, "bad_request"); }
Reply not_found() { return error_reply(404, "not_found"); }
Reply not_member() { return error_reply(403, "not_member"); }

Reply no_answer() {
  Reply r;
  r.head_delay = std::chrono::hours(24);  // cut short when the node stops
  r.close = true;
  return r;
}

// ---- Reading request bodies ----

std::optional<json> json_object(const Request& req) {
  // The last argument turns exceptions off; broken JSON comes back as a discarded value.
  json j = json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::optional<std::string> get_string(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<Bytes> get_b64(const json& o, const char* key) {
  auto s = get_string(o, key);
  if (!s) return std::nullopt;
  return unb64(*s);
}

std::optional<std::string> get_uuid(const json& o, const char* key) {
  auto s = get_string(o, key);
  if (!s) return std::nullopt;
  return uuid_text(*s);
}

// A JSON integer that is not negative; text, fractions and negatives are refused.
std::optional<std::uint64_t> get_u64(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<bool> get_bool(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// The two layers tell three cases apart: no outer value for a missing field or a wrong type, an
// empty inner one for null, and the text itself otherwise.
std::optional<std::optional<std::string>> get_nullable_string(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace ravik::testnode
