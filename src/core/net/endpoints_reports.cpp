/*
 * Sends, lists and resolves abuse reports. An optional server id picks the path for listing and
 * resolving: present means that server's reports, absent means the node-wide admin ones. Sending a
 * report reads the reply in two stages, first leniently into an optional id, then turning a
 * missing id into the report's own error.
 */
#include "core/net/endpoints_reports.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/net/node_calls.h"
#include "i18n/i18n.h"

namespace ravik::net {

using common::Uuid;
using calls::with_token;
using calls::fetch_as;

namespace {

// The reply is any JSON value; only an "id" that is a signed 64-bit integer counts.
Result<std::optional<std::int64_t>> read_report_id(const nlohmann::json& value) {
  // A reply such as [] or null gives an empty optional, not a read error, which leaves the choice
  // of error to report().
  if (!value.is_object()) return std::optional<std::int64_t>();
  auto it = value.find("id");
  if (it == value.end()) return std::optional<std::int64_t>();
  // Must precede the is_number_integer test, which is also true for unsigned numbers. The parser
  // stores 42 as unsigned and -5 as signed.
  if (it->is_number_unsigned()) {
    auto n = it->get<std::uint64_t>();
    // 9223372036854775807 still fits; 9223372036854775808 would turn negative in the cast, so it
    // counts as no id.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(static_cast<std::int64_t>(n));
  }
  if (it->is_number_integer()) return std::optional<std::int64_t>(it->get<std::int64_t>());
  // Reached by an id like "42" or 42.0, as text and floating-point numbers are not converted.
  return std::optional<std::int64_t>();
}

}  // namespace

Error report_missing_id_error() { return Error(std::string(tr("core-report-1"))); }

AsyncResult<std::int64_t> report(NodeApi api, std::string token, Uuid conversation_id, std::int64_t message_id,
                                 std::string text, std::optional<std::string> reason) {
  // Both arms of the conditional are wrapped in json because a string and nullptr share no common
  // type. A reason that is present but empty goes out as "", not null.
  nlohmann::json body = {
      {"conversation_id", conversation_id.to_string()},
      {"message_id", message_id},
      {"reason", reason ? nlohmann::json(*reason) : nlohmann::json(nullptr)},
      {"text", text},
  };
  auto request = with_token(api, "POST", "/reports", token);
  request.json(body);
  request.reply_limit(kRecordReplyLimit);
  auto fetching = fetch_as(std::move(request), read_report_id);
  CO_TRY(auto id, co_await std::move(fetching));
  // The node has already answered with success here, so this error does not mean that it refused
  // the report.
  if (!id) co_return fail(report_missing_id_error());
  co_return *id;
}

AsyncResult<void> api_post_server_report_resolve(NodeApi api, std::string token, std::optional<Uuid> server_id,
                                                 std::int64_t report_id, std::string resolution) {
  const std::string r = std::to_string(report_id);
  std::string path;
  // The ids fill the placeholders from left to right, server before report. `path` owns its text,
  // so `s` may end with its block.
  if (server_id) {
    const std::string s = server_id->to_string();
    path = fill_path("/servers/{}/reports/{}/resolve", {s, r});
  } else {
    path = fill_path("/admin/reports/{}/resolve", {r});
  }
  nlohmann::json body = {{"resolution", resolution}};
  auto request = with_token(api, "POST", path, token);
  request.json(body);
  auto sending = send_unread(std::move(request));
  co_return co_await std::move(sending);
}

AsyncResult<std::vector<wire::Report>> api_get_server_reports(NodeApi api, std::string token,
                                                              std::optional<Uuid> server_id) {
  std::string path = "/admin/reports";
  if (server_id) {
    const std::string s = server_id->to_string();
    path = fill_path("/servers/{}/reports", {s});
  }
  auto fetching = fetch_as(with_token(api, "GET", path, token).reply_limit(kListReplyLimit), wire::read_reports);
  co_return co_await std::move(fetching);
}

}  // namespace ravik::net
