/*
 * Sends an administration request whose method, path and body the caller chooses, and returns the
 * reply as untyped JSON. The two path builders supply paths for it; the reply is checked, decoded
 * to text and only then parsed.
 */
#include "core/net/endpoints_admin.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "common/text.h"
#include "core/net/check_status.h"
#include "core/net/node_calls.h"
#include "core/wire/json_read.h"

namespace ravik::net {
namespace {

// Accepts any JSON value, so read_body can be used without demanding a shape.
Result<nlohmann::json> whole_value(const nlohmann::json& value) { return value; }

}  // namespace

std::string admin_user_path(std::string_view username, AdminAccountAction action) {
  return fill_path(action == AdminAccountAction::kEnable ? "/admin/users/{}/enable" : "/admin/users/{}/disable",
                   {username});
}

std::string admin_report_resolve_path(std::int64_t report_id) {
  const std::string id = std::to_string(report_id);
  return fill_path("/admin/reports/{}/resolve", {id});
}

AsyncResult<nlohmann::json> admin_request_call(NodeApi api, std::string token, std::string method, std::string path,
                                               std::optional<nlohmann::json> body) {
  auto request = calls::with_token(api, std::move(method), path, token);
  // An absent body sends none, but an optional that holds JSON null still counts as a body.
  if (body) request.json(*body);
  auto fetching = fetch_checked(std::move(request));
  CO_TRY(auto reply, co_await std::move(fetching));
  const std::string text = reply_text(reply.body, reply.header("content-type"));
  // Empty text is not valid JSON and would fail to parse; a body of " \n" trims to nothing and
  // yields null instead.
  if (common::trim_unicode_space(text).empty()) co_return nlohmann::json(nullptr);
  co_return wire::read_body<nlohmann::json>(text, whole_value);
}

}  // namespace ravik::net
