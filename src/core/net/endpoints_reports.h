#pragma once
// Abuse reports: sending one, listing a server's (or, without a server, the node's) reports and
// resolving one. Each operation is one attempt with the token its caller read.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/result.h"
#include "common/uuid.h"
#include "core/net/node_api.h"
#include "core/wire/moderation_records.h"

namespace ravik::net {

// "core-report-1": a success reply without a usable report id.
Error report_missing_id_error();

// Reports a message with the plaintext the reporter saw; the node picks who receives it by the
// conversation. Result: the report id. No reason is sent as JSON null.
AsyncResult<std::int64_t> report(NodeApi api, std::string token, common::Uuid conversation_id,
                                 std::int64_t message_id, std::string text, std::optional<std::string> reason);
// On /servers/{server}/reports/{id}/resolve with a server, /admin/reports/{id}/resolve without.
AsyncResult<void> api_post_server_report_resolve(NodeApi api, std::string token,
                                                 std::optional<common::Uuid> server_id, std::int64_t report_id,
                                                 std::string resolution);
// /servers/{server}/reports with a server, /admin/reports without.
AsyncResult<std::vector<wire::Report>> api_get_server_reports(NodeApi api, std::string token,
                                                              std::optional<common::Uuid> server_id);

}  // namespace ravik::net
