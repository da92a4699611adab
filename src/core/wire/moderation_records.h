#pragma once
// The node's records of a server's moderation log and of abuse reports about messages.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/uuid.h"

namespace ravik::wire {

using common::Uuid;

// One action of a server's moderation log.
struct ModLogEntry {
  std::string actor_username;
  std::string action;  // see mod_log_action_message; other values are shown unchanged
  std::optional<std::string> target_username;
  std::optional<std::string> detail;
  std::string created_at;  // RFC 3339 text, kept as sent
  friend bool operator==(const ModLogEntry&, const ModLogEntry&) = default;
};

// One abuse report; the text is the reported message as the reporter chose to send it.
struct Report {
  std::int64_t id = 0;
  Uuid conversation_id;
  std::optional<std::string> channel_name;  // none: not a server channel
  std::int64_t message_id = 0;
  std::optional<std::string> reporter_username;
  std::optional<Uuid> author_id;
  std::optional<std::string> author_username;  // none: the account is gone
  std::string text;
  std::optional<std::string> reason;
  std::string created_at;
  friend bool operator==(const Report&, const Report&) = default;
};

Result<ModLogEntry> read_mod_log_entry(const nlohmann::json& j);
Result<Report> read_report(const nlohmann::json& j);
Result<std::vector<ModLogEntry>> read_mod_log(const nlohmann::json& j);
Result<std::vector<Report>> read_reports(const nlohmann::json& j);

// The message id of a known action ("kick", "ban", "unban", "role_change", "delete_message",
// "report_dismissed"; exact comparison), or none for an action shown as it is.
std::optional<std::string_view> mod_log_action_message(std::string_view action);

}  // namespace ravik::wire
