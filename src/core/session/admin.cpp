/*
 * Sends administration requests to the node once their path has passed a check on its text. The
 * check looks at each character, then at each segment, and decodes nothing but encoded dots. Only
 * then does the request go to the token retry.
 */
#include "core/session/admin.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "core/net/endpoints_admin.h"

namespace ravik::session {
namespace {

constexpr std::string_view kAdminPrefix = "/admin/";

// Spells the segment out in dots, so mixed forms count too: ".%2E" becomes ".." and matches, while
// "..." does not.
bool is_dot_segment(std::string_view segment) {
  // "%2e" is a dot to servers that decode before they resolve the path.
  std::string dots;
  for (std::size_t i = 0; i < segment.size();) {
    if (segment[i] == '.') {
      dots.push_back('.');
      ++i;
    } else if (segment.substr(i, 3) == "%2e" || segment.substr(i, 3) == "%2E") {
      dots.push_back('.');
      i += 3;
    } else {
      return false;
    }
  }
  return dots == "." || dots == "..";
}

}  // namespace

Result<void> check_admin_path(std::string_view path) {
  if (!path.starts_with(kAdminPrefix)) return fail("administration path outside /admin/");
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '?' || c == '#' || c == '\\') {
      return fail("administration path with a character it may not hold");
    }
  }
  // Only the leading slash is skipped, so a trailing one leaves an empty last segment: "/admin/"
  // and "/admin/x/" both fail.
  std::string_view rest = path.substr(1);
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || is_dot_segment(segment)) return fail("administration path with an empty or dot segment");
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return {};
}

AsyncResult<nlohmann::json> admin_request(SessionPtr session, std::string method, std::string path,
                                          std::optional<nlohmann::json> body) {
  CO_TRYV(check_admin_path(path));
  net::NodeApi api = session->api;
  // Holds its own copies of the request, so a second run with another token sends the same one.
  auto call = [api, method, path, body](std::string token) {
    return net::admin_request_call(api, std::move(token), method, path, body);
  };
  auto running = with_token_retry<nlohmann::json>(session, call);
  co_return co_await std::move(running);
}

}  // namespace ravik::session
