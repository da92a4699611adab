/*
 * Checks how the moderation log and the list of user reports are read from JSON, and how a log
 * action is matched to the message id that describes it. In both lists a member that may be
 * missing reads as nullopt whether it is absent or null, while a required one must be present with
 * the right type. One bad row fails the whole list, so callers never get part of it. Reading and
 * naming are separate steps: the log reader accepts actions that have no message id.
 */
#include "core/wire/moderation_records.h"

#include <gtest/gtest.h>

#include "reply_check.h"

namespace ravik::wire {
namespace moderation_records_test {

using reply_check::expect_fault;
using reply_check::expect_reads;
using reply_check::uuid;

// The conversation and the author get different ids, so mixing up the two fields shows in the
// comparison.
const std::string kC = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kA = "16fd2706-8baf-433b-82eb-8c7fada847da";

TEST(ModerationRecords, ModLog) {
  struct Case {
    std::string body;
    std::vector<ModLogEntry> want;
  };
  // The expected values run actor, action, target, detail, time. The second row has a detail and
  // no target, which would show the two being swapped, and its unknown server_id is skipped. Times
  // are kept as plain text, so even t passes.
  const Case cases[] = {
      {"[]", {}},
      {R"([{"actor_username": "anna", "action": "kick", "target_username": "bob", "created_at": "2024-05-01T10:00:00Z"}])",
       {{"anna", "kick", "bob", std::nullopt, "2024-05-01T10:00:00Z"}}},
      {R"([{"actor_username": "anna", "action": "slow_mode", "detail": "30", "created_at": "t", "server_id": 1}])",
       {{"anna", "slow_mode", std::nullopt, "30", "t"}}},
      {R"([{"actor_username": "a", "action": "ban", "target_username": null, "detail": null, "created_at": "t"}])",
       {{"a", "ban", std::nullopt, std::nullopt, "t"}}},
  };
  for (const auto& c : cases) expect_reads(c.body, read_mod_log, c.want);

  struct Bad {
    std::string body;
    std::string fault;
  };
  // A missing actor and a null one fail differently: the first is reported as a missing field, the
  // second as a wrong type.
  const Bad bad[] = {
      {R"([{"action": "kick", "created_at": "t"}])", "missing field `actor_username`"},
      {R"([{"actor_username": "a", "created_at": "t"}])", "missing field `action`"},
      {R"([{"actor_username": "a", "action": "kick"}])", "missing field `created_at`"},
      {R"([{"actor_username": null, "action": "kick", "created_at": "t"}])", "invalid type: null, expected a string"},
      {R"([1])", "invalid type: integer `1`, expected struct ModLogEntry"},
  };
  for (const auto& b : bad) expect_fault<std::vector<ModLogEntry>>(b.body, read_mod_log, b.fault);
}

TEST(ModerationRecords, ActionMessages) {
  struct Case {
    std::string action;
    std::optional<std::string_view> id;
  };
  // The match is exact, so a capital letter or a trailing space gives nullopt. slow_mode reads
  // well in the log test above yet has no id here, so callers need an answer for actions without a
  // message.
  const Case cases[] = {
      {"kick", "gui-app-mod-log-line-1"},       {"ban", "gui-app-mod-log-line-2"},
      {"unban", "gui-app-mod-log-line-3"},      {"role_change", "gui-app-mod-log-line-4"},
      {"delete_message", "gui-app-mod-log-line-5"}, {"report_dismissed", "gui-app-mod-log-line-6"},
      {"Kick", std::nullopt},                   {"kick ", std::nullopt},
      {"", std::nullopt},                       {"slow_mode", std::nullopt},
  };
  // Message ids are compared, not translated text, so the chosen language has no effect.
  for (const auto& c : cases) EXPECT_EQ(mod_log_action_message(c.action), c.id) << c.action;
}

TEST(ModerationRecords, Reports) {
  // The line breaks inside the raw string fall between members, where JSON allows whitespace.
  const std::string full = R"({"id": 4, "conversation_id": ")" + kC + R"(", "channel_name": "general", "message_id": 77,
      "reporter_username": "anna", "author_id": ")" + kA + R"(", "author_username": "bob", "text": "плохо",
      "reason": "spam", "created_at": "2024-05-01T10:00:00Z"})";
  expect_reads("[" + full + "]", read_reports,
               std::vector<Report>{{4, uuid(kC), "general", 77, "anna", uuid(kA), "bob", "плохо", "spam",
                                    "2024-05-01T10:00:00Z"}});
  // Both ways of leaving a value out are mixed here: channel_name, reporter_username and reason
  // are absent, while author_id and author_username are null. All five must read as nullopt.
  const std::string bare = R"({"id": 4, "conversation_id": ")" + kC +
                           R"(", "message_id": 77, "author_id": null, "author_username": null, "text": "x", "created_at": "t"})";
  expect_reads("[" + bare + "]", read_reports,
               std::vector<Report>{{4, uuid(kC), std::nullopt, 77, std::nullopt, std::nullopt, std::nullopt, "x",
                                    std::nullopt, "t"}});
  expect_reads("[]", read_reports, std::vector<Report>{});

  struct Bad {
    std::string body;
    std::string fault;
  };
  // The first row gives a well-formed UUID where a number belongs, and the fault quotes it.
  // author_id may be left out, but once present it must be a UUID: nobody fails for its 6
  // characters.
  const Bad bad[] = {
      {R"([{"id": ")" + kC + R"(", "conversation_id": ")" + kC + R"(", "message_id": 1, "text": "x", "created_at": "t"}])",
       "invalid type: string \"" + kC + "\", expected i64"},
      {R"([{"id": 1, "conversation_id": ")" + kC + R"(", "message_id": 1.5, "text": "x", "created_at": "t"}])",
       "invalid type: floating point `1.5`, expected i64"},
      {R"([{"id": 1, "conversation_id": "c", "message_id": 1, "text": "x", "created_at": "t"}])",
       "UUID parsing failed: invalid length: expected one of [32, 36, 38, 45] characters, found 1"},
      {R"([{"id": 1, "conversation_id": ")" + kC + R"(", "message_id": 1, "author_id": "nobody", "text": "x", "created_at": "t"}])",
       "UUID parsing failed: invalid length: expected one of [32, 36, 38, 45] characters, found 6"},
      {R"([{"id": 1, "conversation_id": ")" + kC + R"(", "message_id": 1, "created_at": "t"}])", "missing field `text`"},
      {R"([{"id": 1, "conversation_id": ")" + kC + R"(", "text": "x", "created_at": "t"}])", "missing field `message_id`"},
      {R"([{"id": 1, "conversation_id": ")" + kC + R"(", "message_id": 1, "text": null, "created_at": "t"}])",
       "invalid type: null, expected a string"},
      {"[" + bare + "," + R"({"conversation_id": ")" + kC + R"(", "message_id": 1, "text": "x", "created_at": "t"}])",
       "missing field `id`"},
  };
  // In the last case the first report is complete and only the second lacks its id, yet the result
  // is a fault and not a list of one.
  for (const auto& b : bad) expect_fault<std::vector<Report>>(b.body, read_reports, b.fault);
}

}  // namespace moderation_records_test
}  // namespace ravik::wire
