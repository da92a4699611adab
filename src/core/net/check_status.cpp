/*
 * Turns a reply with a status outside 200 to 299 into an Error: a limited start of the body is
 * decoded to text, read as a JSON error object and matched with a translated message. One overload
 * of check_status takes a reply already in memory and the other reads a stream; both end in
 * status_error. Text that cannot be decoded as labelled falls back to UTF-8 with replacement
 * characters, and a body without a known code still leaves an error that carries the status and
 * the text.
 */
#include "core/net/check_status.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json_bounded.h"
#include "common/text.h"
#include "core/net/node_api.h"
#include "common/username.h"
#include "i18n/i18n.h"

namespace ravik::net {
namespace {

enum class Charset { Utf8, Utf16Le, Utf16Be, Other };

// The "charset" parameter of a Content-Type value, lower case, without quotes.
std::optional<std::string> charset_of(std::string_view content_type) {
  std::size_t semi = content_type.find(';');
  // The first turn drops the media type, and each turn then takes one parameter, so `text/html;
  // Charset="UTF-8"` gives "utf-8".
  while (semi != std::string_view::npos) {
    content_type.remove_prefix(semi + 1);
    // Must be found before the checks below, because their continue goes back to the loop test,
    // which relies on the next semicolon.
    semi = content_type.find(';');
    std::string_view param = common::trim_ascii_space(content_type.substr(0, semi));
    std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (!common::ascii_iequals(common::trim_ascii_space(param.substr(0, eq)), "charset")) continue;
    std::string_view value = common::trim_ascii_space(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return common::ascii_lower(common::trim_ascii_space(value));
  }
  return std::nullopt;
}

// The labels in these tables must be in lower case: listed compares exactly, and charset_of hands
// over lower-case text.
constexpr std::array<std::string_view, 6> kUtf8Labels = {
    "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"};
constexpr std::array<std::string_view, 7> kUtf16LeLabels = {
    "csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"};
constexpr std::array<std::string_view, 2> kUtf16BeLabels = {"unicodefffe", "utf-16be"};
// Web content labelled Latin-1 or ASCII is in practice windows-1252, and browsers read it so.
constexpr std::array<std::string_view, 17> kWindows1252Labels = {
    "ansi_x3.4-1968", "ascii",      "cp1252",   "cp819",      "csisolatin1", "ibm819",
    "iso-8859-1",     "iso-ir-100", "iso8859-1", "iso88591",  "iso_8859-1",  "iso_8859-1:1987",
    "l1",             "latin1",     "us-ascii", "windows-1252", "x-cp1252"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& labels, std::string_view label) {
  for (auto l : labels) {
    if (l == label) return true;
  }
  return false;
}

void append_utf16(std::string& out, const char16_t* units, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    char32_t u = units[i];
    // Joins a high and a low surrogate into one code point: D83D DE00 gives 0x10000 + (0x3D << 10)
    // + 0x200 = 0x1F600. The test of i + 1 keeps a high surrogate at the very end from reading
    // past the units.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = 0xFFFD;  // a lone surrogate
    }
    common::append_utf8(out, u);
  }
}

std::string decode_utf16(ByteView bytes, bool little_endian) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  // Takes whole pairs only: the bytes 41 00 give 0x0041 in little-endian order and 0x4100 in
  // big-endian order.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    auto lo = little_endian ? bytes[i] : bytes[i + 1];
    auto hi = little_endian ? bytes[i + 1] : bytes[i];
    units.push_back(static_cast<char16_t>(lo | (hi << 8)));
  }
  std::string out;
  append_utf16(out, units.data(), units.size());
  if (bytes.size() % 2 != 0) common::append_utf8(out, 0xFFFD);  // a cut-off unit
  return out;
}

// Another charset through ICU; nothing when ICU does not know the label.
std::optional<std::string> decode_with_icu(ByteView bytes, const std::string& label) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(label.c_str(), &status), &ucnv_close);
  if (U_FAILURE(status) || !conv) return std::nullopt;
  const char* src = reinterpret_cast<const char*>(bytes.data());
  auto len = static_cast<int32_t>(bytes.size());
  status = U_ZERO_ERROR;
  // A first call without a buffer only measures. ICU then reports U_BUFFER_OVERFLOW_ERROR, which
  // is the expected outcome here and no failure.
  int32_t need = ucnv_toUChars(conv.get(), nullptr, 0, src, len, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::u16string units(static_cast<std::size_t>(need), u'\0');
  // The status still holds the overflow from measuring, and ICU functions do nothing when handed a
  // failure, so it has to be cleared before the real conversion.
  status = U_ZERO_ERROR;
  ucnv_reset(conv.get());
  ucnv_toUChars(conv.get(), reinterpret_cast<UChar*>(units.data()), need, src, len, &status);
  // The buffer holds exactly the measured units with no room for a closing zero, so the warning
  // about it is normal; the string knows its own length.
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  std::string out;
  append_utf16(out, units.data(), units.size());
  return out;
}

// Without a label the bytes are read as UTF-8. A label that ICU cannot open or convert ends there
// too, so the caller gets some text in either case.
std::string decode_as(ByteView bytes, std::optional<std::string> label) {
  if (!label || listed(kUtf8Labels, *label)) return common::to_valid_utf8(as_text(bytes));
  if (listed(kUtf16LeLabels, *label)) return decode_utf16(bytes, true);
  if (listed(kUtf16BeLabels, *label)) return decode_utf16(bytes, false);
  std::string icu_label = listed(kWindows1252Labels, *label) ? "windows-1252" : *label;
  if (auto text = decode_with_icu(bytes, icu_label)) return std::move(*text);
  return common::to_valid_utf8(as_text(bytes));
}

// Whole minutes to wait, rounded up and at least 1.
std::uint64_t minutes_to_wait(std::optional<std::uint64_t> retry_after) {
  if (!retry_after) return 1;
  // 60 seconds give 1 minute and 61 give 2. Testing the remainder, where one might add 59 before
  // dividing, cannot overflow for a huge value sent by the node.
  std::uint64_t m = *retry_after / 60 + (*retry_after % 60 != 0 ? 1 : 0);
  return m == 0 ? 1 : m;
}

struct CodeMessage {
  std::string_view code;
  std::string_view id;
};

// Codes with a message of their own, whatever the status (after 426 and 429).
constexpr std::array<CodeMessage, 9> kCodeMessages = {{
    {"registration_invite_required", "core-check-status-5"},
    {"invite_invalid", "core-check-status-6"},
    {"registration_closed", "core-check-status-7"},
    {"username_reserved", "core-check-status-8"},
    {"owns_servers", "core-check-status-9"},
    {"owner_cannot_leave", "core-check-status-10"},
    {"not_owner", "core-check-status-11"},
    {"too_many_servers", "core-check-status-12"},
    {"account_disabled", "core-check-status-13"},
}};

// The translated message for a reply, or nothing for the bare HttpError.
std::optional<std::string> message_for(std::uint16_t status, const NodeErrorBody& e) {
  auto lang = i18n::current_language();
  // Decided by the status alone, before the code is looked at; a missing version or address leaves
  // its place in the message empty.
  if (status == 426) {
    return format_message(lang, "core-check-status-1",
                          {{"field", e.min_version.value_or("")}, {"field2", e.install_url.value_or("")}});
  }
  // Comes before the test for 429 so that slow mode keeps its own message under that status too,
  // with retry_after passed on unrounded.
  if (e.code == "slow_mode") {
    return format_message(lang, "core-check-status-2",
                          {{"unwrap_or", std::to_string(e.retry_after.value_or(1))}});
  }
  if (status == 429) {
    std::string minutes = std::to_string(minutes_to_wait(e.retry_after));
    const char* id = e.code == "password_attempts" ? "core-check-status-3" : "core-check-status-4";
    return format_message(lang, id, {{"minutes", minutes}});
  }
  if (!e.code) return std::nullopt;
  for (const auto& m : kCodeMessages) {
    if (*e.code == m.code) return format_message(lang, m.id);
  }
  // The node's username codes lead to the same texts that hint shows for a name being typed.
  if (auto username = common::username_error_from_code(*e.code)) return common::message(*username);
  return std::nullopt;
}

bool success(int status) { return status >= 200 && status <= 299; }

}  // namespace

// Members are read independently: one that is missing or of the wrong type stays unset without
// spoiling the others, and text that is no JSON object leaves them all unset.
NodeErrorBody read_error_body(std::string_view text) {
  NodeErrorBody out;
  auto j = parse_json_bounded(text);
  if (j.is_discarded() || !j.is_object()) return out;
  auto text_member = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  out.code = text_member("code");
  out.min_version = text_member("min_version");
  out.install_url = text_member("install_url");
  // A negative or fractional number is not unsigned for nlohmann::json and is passed over, so the
  // messages fall back to a wait of 1.
  if (auto it = j.find("retry_after"); it != j.end() && it->is_number_unsigned()) {
    out.retry_after = it->get<std::uint64_t>();
  }
  return out;
}

std::string reply_text(ByteView body, std::optional<std::string_view> content_type) {
  // A byte order mark outweighs the declared charset and is cut off before decoding, so it does
  // not end up in front of the JSON.
  if (body.size() >= 3 && body[0] == 0xEF && body[1] == 0xBB && body[2] == 0xBF) {
    return common::to_valid_utf8(as_text(body.subspan(3)));
  }
  if (body.size() >= 2 && body[0] == 0xFF && body[1] == 0xFE) return decode_utf16(body.subspan(2), true);
  if (body.size() >= 2 && body[0] == 0xFE && body[1] == 0xFF) return decode_utf16(body.subspan(2), false);
  return decode_as(body, content_type ? charset_of(*content_type) : std::nullopt);
}

Error status_error(std::uint16_t status, std::string body) {
  // The body has to be read before it is moved into the HttpError below; NodeErrorBody keeps
  // copies of the strings it needs.
  auto message = message_for(status, read_error_body(body));
  Error bare = wire::http_error(wire::HttpError{status, std::move(body)});
  if (!message) return bare;
  return bare.context(std::move(*message));
}

Result<HttpResponse> check_status(HttpResponse reply) {
  if (success(reply.status)) return reply;
  // The cut may fall inside a character, and the UTF-8 and UTF-16 decoders then put U+FFFD for the
  // remains.
  const ByteView kept = ByteView(reply.body).first(std::min(reply.body.size(), kErrorBodyPrefix));
  std::string text = reply_text(kept, reply.header("content-type"));
  return fail(status_error(static_cast<std::uint16_t>(reply.status), std::move(text)));
}

AsyncResult<HttpStream> check_status(HttpStream reply) {
  if (success(reply.head().status)) co_return reply;
  // Copied first, because the stream is moved into read_at_most while the status and content type
  // are still needed after the body has been read.
  const HttpResponse head = reply.head();
  auto reading = read_at_most(std::move(reply), kErrorBodyPrefix);
  Result<Bytes> body = co_await std::move(reading);
  // An unreadable body is no body; the status still tells.
  std::string text = body ? reply_text(*body, head.header("content-type")) : std::string();
  co_return fail(status_error(static_cast<std::uint16_t>(head.status), std::move(text)));
}

}  // namespace ravik::net
