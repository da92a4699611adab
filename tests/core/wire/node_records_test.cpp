/*
 * Checks the readers for what a node says about itself and about a user's surroundings: blocked
 * users, call servers, devices, join requests, mention rights and media tokens. Members fall into
 * three groups: required ones, ones that may be absent or null, and ones that may be absent but
 * not null because a default stands in for them. Unknown members are skipped. Each test feeds JSON
 * text to one reader and compares the whole record or the fault, so a value in the wrong field is
 * noticed.
 */
#include "core/wire/node_records.h"

#include <gtest/gtest.h>

#include "reply_check.h"

namespace ravik::wire {
namespace node_records_test {

using reply_check::expect_fault;
using reply_check::expect_reads;
using reply_check::uuid;

// The first is used as a device id, the second as a user id.
const std::string kD = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kU = "16fd2706-8baf-433b-82eb-8c7fada847da";

// These are the members without which the record does not read. The braces are left off, and so is
// a last comma, so each case can add its own members, starting with a comma, and then close the
// object.
const std::string kRequired =
    R"("server_name": "chat.example", "name": "Example", "version": "1.5.0", "min_client_version": "1.0.0",
       "install_url": "https://chat.example/get")";

// Matches kRequired and leaves the other fields at NodeInfo's own defaults. Comparing against it
// therefore also checks that absent members keep those defaults.
NodeInfo base_info() {
  NodeInfo n;
  n.server_name = "chat.example";
  n.name = "Example";
  n.version = "1.5.0";
  n.min_client_version = "1.0.0";
  n.install_url = "https://chat.example/get";
  return n;
}

TEST(NodeRecords, NodeInfo) {
  expect_reads("{" + kRequired + "}", read_node_info, base_info());

  NodeInfo full = base_info();
  full.registration = "invite";
  full.privacy_url = "https://chat.example/p";
  full.rules_url = "https://chat.example/r";
  full.contact = "ops@chat.example";
  full.voice_encrypted_default = false;
  // motd is not a known member, and its nested object and array must be skipped without disturbing
  // the others.
  expect_reads("{" + kRequired + R"(, "registration": "invite", "privacy_url": "https://chat.example/p",
               "rules_url": "https://chat.example/r", "contact": "ops@chat.example",
               "voice_encrypted_default": false, "motd": {"x": [1]}})",
               read_node_info, full);

  NodeInfo nulls = base_info();
  // For these three members null means the same as absent, so the result equals the plain base
  // record.
  expect_reads("{" + kRequired + R"(, "privacy_url": null, "rules_url": null, "contact": null})", read_node_info, nulls);

  // registration is kept as free text and not checked against a list, and a required text may be
  // empty as long as it is present.
  NodeInfo odd = base_info();
  odd.registration = "by-letter";
  odd.server_name = "";
  expect_reads(R"({"server_name": "", "name": "Example", "version": "1.5.0", "min_client_version": "1.0.0",
               "install_url": "https://chat.example/get", "registration": "by-letter"})",
               read_node_info, odd);

  struct Bad {
    std::string body;
    std::string fault;
  };
  // registration and voice_encrypted_default may be absent, but null is a wrong type for them,
  // unlike the three members above. A repeated name is a fault and does not replace the first.
  // Anything but whitespace after the closing brace fails the body, even when the record itself
  // was complete.
  const Bad bad[] = {
      {"{" + kRequired + R"(, "voice_encrypted_default": null})", "invalid type: null, expected a boolean"},
      {"{" + kRequired + R"(, "registration": null})", "invalid type: null, expected a string"},
      {"{" + kRequired + R"(, "name": "x"})", "duplicate field `name`"},
      {R"({"name": "Example", "version": "1", "min_client_version": "1", "install_url": "u"})",
       "missing field `server_name`"},
      {R"({"server_name": "s", "name": "Example", "version": "1", "min_client_version": "1"})",
       "missing field `install_url`"},
      {"{" + kRequired + "} []", "trailing characters"},
  };
  for (const auto& b : bad) expect_fault<NodeInfo>(b.body, read_node_info, b.fault);
}

TEST(NodeRecords, BlocksAndTurn) {
  expect_reads(R"([{"user_id": ")" + kU + R"(", "username": "spam"}])", read_blocked_users,
               std::vector<BlockedUser>{{uuid(kU), "spam"}});
  expect_reads("[]", read_blocked_users, std::vector<BlockedUser>{});
  expect_fault<std::vector<BlockedUser>>(R"([{"user_id": ")" + kU + R"("}])", read_blocked_users,
                                         "missing field `username`");

  expect_reads(R"({"stun_urls": ["stun:a:3478", "stun:b:3478"], "turn_url": "turn:t:3478", "username": "u",
               "credential": "c"})",
               read_turn_config, TurnConfig{{"stun:a:3478", "stun:b:3478"}, "turn:t:3478", "u", "c"});
  // All four members are present but empty, which reads as a default TurnConfig. Leaving one out
  // is a fault instead, as the credential case shows.
  expect_reads(R"({"stun_urls": [], "turn_url": "", "username": "", "credential": ""})", read_turn_config,
               TurnConfig{});
  expect_fault<TurnConfig>(R"({"stun_urls": "stun:a", "turn_url": "t", "username": "u", "credential": "c"})",
                           read_turn_config, "invalid type: string \"stun:a\", expected a sequence");
  // The first address is fine and the second is a number; one bad element fails the whole record.
  expect_fault<TurnConfig>(R"({"stun_urls": ["a", 2], "turn_url": "t", "username": "u", "credential": "c"})",
                           read_turn_config, "invalid type: integer `2`, expected a string");
  expect_fault<TurnConfig>(R"({"stun_urls": [], "turn_url": "t", "username": "u"})", read_turn_config,
                           "missing field `credential`");
}

TEST(NodeRecords, Devices) {
  // revoked and the closing brace are left for the cases to add. The delimiter j is needed because
  // the name ends in a bracket and a quote, which would otherwise close the raw string.
  const std::string dev = R"({"id": ")" + kD +
                          R"j(", "name": "pc (linux)", "created_at": "2024-01-01", "last_seen_at": "2024-05-01T10:00:00Z")j";
  // The last two values are revoked and stale. stale is absent here and reads as false.
  expect_reads("[" + dev + R"(, "revoked": false}])", read_my_devices,
               std::vector<MyDevice>{{uuid(kD), "pc (linux)", "2024-01-01", "2024-05-01T10:00:00Z", false, false}});
  expect_reads("[" + dev + R"(, "revoked": true, "stale": true}])", read_my_devices,
               std::vector<MyDevice>{{uuid(kD), "pc (linux)", "2024-01-01", "2024-05-01T10:00:00Z", true, true}});
  // The first device is complete and the second lacks revoked. The result is a fault, not a list
  // with one device.
  expect_fault<std::vector<MyDevice>>("[" + dev + R"(, "revoked": false}, )" + dev + "}]", read_my_devices,
                                      "missing field `revoked`");
  // stale may be left out, but null is not taken as left out.
  expect_fault<std::vector<MyDevice>>("[" + dev + R"(, "revoked": false, "stale": null}])", read_my_devices,
                                      "invalid type: null, expected a boolean");
}

TEST(NodeRecords, JoinRequests) {
  struct Case {
    std::string id;
    std::optional<std::int64_t> want;
  };
  // The two large refused ids are 2^63, one above INT64_MAX, and 2^64, which does not fit an
  // unsigned 64-bit number either. Neither may wrap round to a valid id. 1.0 is refused although
  // its value is whole.
  const Case cases[] = {
      {"1", 1},
      {"-5", -5},
      {"9223372036854775807", INT64_MAX},
      {"1.0", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"\"1\"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The id is inserted without quotes, so each case picks its own JSON type.
    const std::string body = R"([{"id": )" + c.id + R"(, "user_id": ")" + kU + R"(", "username": "eve"}])";
    auto r = read_body<std::vector<JoinRequest>>(body, read_join_requests);
    if (c.want) {
      ASSERT_TRUE(r) << body;
      EXPECT_EQ(*r, (std::vector<JoinRequest>{{*c.want, uuid(kU), "eve"}}));
    } else {
      // Only the failure is checked here, not its wording.
      EXPECT_FALSE(r) << body;
    }
  }
}

TEST(NodeRecords, MassMentionAndMediaToken) {
  // my_role may be absent or null with the same result. allowed has no default, so a reply without
  // it fails and is not taken as either answer.
  expect_reads(R"({"allowed": true})", read_mass_mention_check, MassMentionCheck{true, std::nullopt});
  expect_reads(R"({"allowed": true, "my_role": "moderator"})", read_mass_mention_check,
               MassMentionCheck{true, "moderator"});
  expect_reads(R"({"allowed": false, "my_role": null})", read_mass_mention_check, MassMentionCheck{false, std::nullopt});
  expect_fault<MassMentionCheck>(R"({"my_role": "owner"})", read_mass_mention_check, "missing field `allowed`");
  // The number 1 is not accepted in place of true.
  expect_fault<MassMentionCheck>(R"({"allowed": 1})", read_mass_mention_check,
                                 "invalid type: integer `1`, expected a boolean");

  // join_path is kept exactly as sent, a path without a host.
  expect_reads(R"({"token": "tok", "join_path": "/sfu/join/abc"})", read_media_token,
               MediaToken{"tok", "/sfu/join/abc"});
  expect_fault<MediaToken>(R"({"token": "tok"})", read_media_token, "missing field `join_path`");
}

}  // namespace node_records_test
}  // namespace ravik::wire
