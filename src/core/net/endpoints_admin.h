#pragma once
// The one generic request of the node administration window: a method, a path under "/admin/"
// and an optional JSON body chosen by the caller, the reply handed back as an untyped JSON value.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "core/net/node_api.h"

namespace ravik::net {

enum class AdminAccountAction { kEnable, kDisable };

// "/admin/users/{username}/enable" or ".../disable". The user name comes from a node reply, so
// it is written as one path segment and cannot reach another path.
std::string admin_user_path(std::string_view username, AdminAccountAction action);
// "/admin/reports/{id}/resolve", the id as signed decimal text.
std::string admin_report_resolve_path(std::int64_t report_id);

// One attempt. A method text that is not an HTTP token fails before anything is sent; other
// texts than the standard methods go out as extension methods. Result: the reply parsed as
// JSON, or JSON null when the body is empty or blank.
AsyncResult<nlohmann::json> admin_request_call(NodeApi api, std::string token, std::string method, std::string path,
                                               std::optional<nlohmann::json> body);

}  // namespace ravik::net
