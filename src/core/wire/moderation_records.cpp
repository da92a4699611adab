/*
 * Reads moderation log entries and abuse reports from JSON, and maps log actions to the message
 * ids used to show them. The mapping is separate from the reading: an action is stored as plain
 * text, so one that the table does not know still loads.
 */
#include "core/wire/moderation_records.h"

#include <nlohmann/json.hpp>

#include "core/wire/json_read.h"

namespace ravik::wire {

Result<ModLogEntry> read_mod_log_entry(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, "ModLogEntry"));
  ModLogEntry r;
  r.actor_username = TRY(o.str("actor_username"));
  r.action = TRY(o.str("action"));
  r.target_username = TRY(o.opt_str("target_username"));
  r.detail = TRY(o.opt_str("detail"));
  r.created_at = TRY(o.str("created_at"));
  return r;
}

Result<Report> read_report(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, "Report"));
  Report r;
  r.id = TRY(o.i64("id"));
  r.conversation_id = TRY(o.uuid("conversation_id"));
  r.channel_name = TRY(o.opt_str("channel_name"));
  r.message_id = TRY(o.i64("message_id"));
  r.reporter_username = TRY(o.opt_str("reporter_username"));
  // The author's id and name are read as separate optionals, so code using one must not assume the
  // other is there.
  r.author_id = TRY(o.opt_uuid("author_id"));
  r.author_username = TRY(o.opt_str("author_username"));
  r.text = TRY(o.str("text"));
  r.reason = TRY(o.opt_str("reason"));
  r.created_at = TRY(o.str("created_at"));
  return r;
}

Result<std::vector<ModLogEntry>> read_mod_log(const nlohmann::json& j) {
  return read_list<ModLogEntry>(j, read_mod_log_entry);
}

Result<std::vector<Report>> read_reports(const nlohmann::json& j) { return read_list<Report>(j, read_report); }

std::optional<std::string_view> mod_log_action_message(std::string_view action) {
  struct Known {
    std::string_view action;
    std::string_view id;
  };
  // The table is static and its views point at string literals, so the id returned stays valid
  // after the call.
  static constexpr Known kKnown[] = {
      {"kick", "gui-app-mod-log-line-1"},           {"ban", "gui-app-mod-log-line-2"},
      {"unban", "gui-app-mod-log-line-3"},          {"role_change", "gui-app-mod-log-line-4"},
      {"delete_message", "gui-app-mod-log-line-5"}, {"report_dismissed", "gui-app-mod-log-line-6"},
  };
  for (const auto& k : kKnown) {
    // "kick" gives "gui-app-mod-log-line-1"; "Kick" matches no row and gives none.
    if (k.action == action) return k.id;
  }
  return std::nullopt;
}

}  // namespace ravik::wire
