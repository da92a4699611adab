#pragma once
// The node administration requests: one generic call whose method, path and body the caller
// chooses, signed in again once when the node no longer takes the token.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/result.h"
#include "core/session/session.h"

namespace ravik::session {

// A path under "/admin/" made of plain segments: no ".", ".." (also percent-encoded), empty
// segment, query, fragment, back-slash, white space or control character, so that no value a
// caller put into it can lead the request to another endpoint.
Result<void> check_admin_path(std::string_view path);

// Sends `method` to the API base followed by `path`, with the JSON body when there is one. The
// reply as JSON, or JSON null when its body is empty or blank. An invalid method or path fails
// before anything is sent.
AsyncResult<nlohmann::json> admin_request(SessionPtr session, std::string method, std::string path,
                                          std::optional<nlohmann::json> body);

}  // namespace ravik::session
