// Any bytes as a refusal from the node: two bytes of status, then a Content-Type value up to the
// first newline (no line: no header), then the body. The body becomes valid UTF-8 text, unchanged
// when it is UTF-8 already and the header names no other charset; the error made of it keeps the
// status and that text below any message put on top, and the classifiers read it without fault.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"
#include "core/net/check_status.h"
#include "core/wire/node_errors.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace w = ravik::wire;
  using ravik::fuzz::check;
  if (size < 2) return 0;
  const auto status = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::optional<std::string_view> content_type;
  std::string_view body = rest;
  if (const auto newline = rest.find('\n'); newline != std::string_view::npos) {
    content_type = rest.substr(0, newline);
    body = rest.substr(newline + 1);
  }

  const std::string text = ravik::net::reply_text(ravik::as_bytes(body), content_type);
  check(ravik::common::is_valid_utf8(text));
  const bool has_bom = body.starts_with("\xEF\xBB\xBF") || body.starts_with("\xFF\xFE") || body.starts_with("\xFE\xFF");
  if (!content_type && !has_bom && ravik::common::is_valid_utf8(body)) check(text == body);

  check(ravik::net::read_error_body(text) == ravik::net::read_error_body(text));
  const ravik::Error error = ravik::net::status_error(status, text);
  const w::HttpError* http = w::as_http_error(error);
  check(http && http->status == status && http->body == text);
  check(w::is_http_status(error, status));
  if (w::is_stale_epoch(error)) check(status == 409);
  (void)w::is_account_key_changed(error);
  (void)w::is_device_gone(*http);
  (void)w::is_username_taken(*http);
  (void)w::is_permanent_blob_error(error);
  (void)w::no_key_packages_hint(error, "someone");
  check(!w::error_text(error).empty());
  return 0;
}
