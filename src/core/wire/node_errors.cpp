#include "core/wire/node_errors.h"

#include <algorithm>

#include "common/address.h"
#include "i18n/i18n.h"

namespace ravik::wire {
namespace {

bool body_has(const HttpError& error, std::string_view code) {
  return error.body.find(code) != std::string::npos;
}

}  // namespace

const HttpError* as_http_error(const Error& error) { return error.find<HttpError>(); }

bool is_stale_epoch(const Error& error) {
  const HttpError* http = as_http_error(error);
  return http != nullptr && http->status == 409 && body_has(*http, "stale_epoch");
}

bool is_account_key_changed(const Error& error) {
  const HttpError* http = as_http_error(error);
  return http != nullptr && body_has(*http, "account_key_changed");
}

Error no_key_packages_hint(Error error, std::string_view username) {
  const HttpError* http = as_http_error(error);
  if (http == nullptr || !body_has(*http, "no_key_packages")) return error;
  // The node's raw reply means nothing to the user; the hint replaces it.
  return Error(format_message(i18n::current_language(), "core-no-key-packages-hint-1",
                              {{"username", std::string(username)}}));
}

bool is_device_gone(const HttpError& error) {
  return body_has(error, "device_revoked") || body_has(error, "device_conflict");
}

bool is_username_taken(const HttpError& error) {
  return error.status == 400 && body_has(error, "username_taken");
}

bool is_http_status(const Error& error, std::uint16_t status) {
  const HttpError* http = as_http_error(error);
  return http != nullptr && http->status == status;
}

bool is_permanent_blob_error(const Error& error) {
  const HttpError* http = as_http_error(error);
  if (http == nullptr) return false;  // no reply at all: a network fault is worth retrying
  if (http->status < 400 || http->status > 499 || http->status == 401) return false;
  return !body_has(*http, "blob_part_order");
}

std::uint64_t retry_backoff_factor(std::uint32_t attempt) {
  return std::uint64_t{1} << std::min<std::uint32_t>(attempt, 4);
}

std::string error_text(const Error& error) {
  // A node refusal with our message on top shows the message, not the raw reply. Any other
  // chain is shown whole, so that a fault of a library or the network keeps its detail; an
  // error without causes is its own text either way.
  if (as_http_error(error) != nullptr) return error.text();
  return error.chain_text();
}

bool compare_client_version(const NodeInfo& node) {
  return common::is_older_version(common::kClientVersion, node.version);
}

std::string node_base_url(std::string_view api_base) {
  while (api_base.ends_with("/v1")) api_base.remove_suffix(3);
  return std::string(api_base);
}

std::string app_link(std::string_view api_base, const common::LinkTarget& target) {
  return common::link_url(node_base_url(api_base), target);
}

std::string parse_link_text(std::string_view text) { return common::link_host(text); }

std::string not_a_link_error() { return std::string(tr("core-not-a-link")); }
std::string other_node_link_error() { return std::string(tr("core-other-node-link")); }
std::string invite_while_logged_in_error() { return std::string(tr("core-node-invite-logged-in")); }

}  // namespace ravik::wire
