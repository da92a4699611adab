/*
 * Chooses the text shown for a failed request by looking inside the Error for a transport failure
 * first and an HTTP error second. Whatever matches neither special case falls through to the
 * error's own text.
 */
#include "core/net/error_advice.h"

#include <curl/curl.h>

#include <string_view>

#include "common/text.h"
#include "core/net/http_client.h"
#include "core/wire/http_error.h"
#include "i18n/i18n.h"

namespace ravik::net {
namespace error_advice {

// A CA file that curl cannot load counts as well, since no certificate can be checked without it.
bool certificate_not_trusted(int curl_code) {
  return curl_code == CURLE_PEER_FAILED_VERIFICATION || curl_code == CURLE_SSL_CACERT_BADFILE ||
         curl_code == CURLE_SSL_ISSUER_ERROR;
}

// A page of a web server or proxy rather than the node's JSON.
bool is_html(std::string_view body) {
  body = common::trim_unicode_space(body);
  if (body.empty() || body.front() != '<') return false;
  // Only the first 256 bytes are scanned, which bounds the work on a large page. The tag need not
  // come first, so a leading comment or XML declaration is tolerated.
  const std::string_view head = body.substr(0, 256);
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<title", "<center"}) {
    // Adding on the left avoids the unsigned wrap that head.size() - tag.size() would give for a
    // short body.
    for (std::size_t at = 0; at + tag.size() <= head.size(); ++at) {
      if (common::ascii_iequals(head.substr(at, tag.size()), tag)) return true;
    }
  }
  return false;
}

}  // namespace error_advice

std::string advised_error_text(const Error& error) {
  if (const TransportError* transport = error.find<TransportError>();
      transport != nullptr && error_advice::certificate_not_trusted(transport->curl_code)) {
    return std::string(i18n::tr("core-untrusted-certificate"));
  }
  if (const wire::HttpError* http = error.find<wire::HttpError>()) {
    // Tested before the HTML check, so a 413 that arrives as an HTML page still gets the advice
    // about size.
    if (http->status == 413) return std::string(i18n::tr("core-body-too-large"));
    if (error_advice::is_html(http->body)) {
      return i18n::format_message(i18n::current_language(), "core-proxy-error-page",
                                  {{"status", std::to_string(http->status)}});
    }
  }
  return error.text();
}

}  // namespace ravik::net
