/*
 * Fixes how lists in server replies turn into records, and how permission bits, member ranks and
 * conversation roles are judged. The reading tests join a shared JSON head, left without its
 * closing brace, to the members under test and pass it to expect_reads or expect_fault. The later
 * tests call the checks directly with built values. Refusals there are compared with the
 * translation looked up by key, so rewording a message does not break them, while using a
 * different key can.
 */
#include "core/wire/server_records.h"

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "reply_check.h"

namespace ravik::wire {
namespace server_records_test {

using reply_check::expect_fault;
using reply_check::expect_reads;
using reply_check::uuid;

// Held as std::string so that raw literals can be joined to them with +, which two plain literals
// do not allow. The same ids serve for several kinds of record.
const std::string kS = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kR = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kU = "16fd2706-8baf-433b-82eb-8c7fada847da";

TEST(ServerRecords, ServerSummary) {
  // Left open on purpose: each case adds its own members and the closing brace.
  const std::string base = R"({"id": ")" + kS + R"(", "name": "Клуб", "roleName": "admin", "isOwner": true)";
  // With voiceEncryptedDefault absent the last field reads as true, so a reply lacking it means
  // encrypted.
  expect_reads("[" + base + "}]", read_server_summaries,
               std::vector<ServerSummary>{{uuid(kS), "Клуб", "admin", true, true}});
  // An explicit false overrides that default, and the unknown member is skipped.
  expect_reads("[" + base + R"(, "voiceEncryptedDefault": false, "members": 3}])", read_server_summaries,
               std::vector<ServerSummary>{{uuid(kS), "Клуб", "admin", true, false}});
  // The default covers only an absent member; null is a type fault.
  expect_fault<std::vector<ServerSummary>>("[" + base + R"(, "voiceEncryptedDefault": null}])",
                                           read_server_summaries, "invalid type: null, expected a boolean");
  // role_name counts as an unknown member, so the fault is the missing roleName and not a wrong
  // name.
  expect_fault<std::vector<ServerSummary>>(R"([{"id": ")" + kS + R"(", "name": "x", "role_name": "a", "isOwner": false}])",
                                           read_server_summaries, "missing field `roleName`");
  // One bad element fails the whole list, even after a good one.
  expect_fault<std::vector<ServerSummary>>("[" + base + "}, 7]", read_server_summaries,
                                           "invalid type: integer `7`, expected struct ServerSummary");
  expect_reads("[]", read_server_summaries, std::vector<ServerSummary>{});
}

TEST(ServerRecords, MembersAndRoles) {
  // The keys mix two spellings, user_id beside roleId, and each must be matched as written here.
  const std::string member = R"({"user_id": ")" + kU + R"(", "username": "anna", "roleId": ")" + kR +
                             R"(", "roleName": "mod", "permissions": 18, "rank": 5, "isOwner": false)";
  expect_reads("[" + member + "}]", read_server_members,
               std::vector<ServerMember>{{uuid(kU), "anna", std::nullopt, uuid(kR), "mod", 18, 5, false}});
  expect_reads("[" + member + R"(, "display_name": "Анна", "online": true}])", read_server_members,
               std::vector<ServerMember>{{uuid(kU), "anna", "Анна", uuid(kR), "mod", 18, 5, false}});
  // The head already holds rank 5, so the second rank is a duplicate. It is refused instead of
  // replacing the first.
  expect_fault<std::vector<ServerMember>>("[" + member + R"(, "rank": 6}])", read_server_members,
                                          "duplicate field `rank`");

  struct Bad {
    std::string permissions;
    std::string fault;
  };
  // The first two values lie one step outside the 32-bit range, which ends at 2147483647 and
  // -2147483648. They must be refused, not wrapped. Quoted digits and 1.0 fail on type, although
  // both stand for whole numbers.
  const Bad bad[] = {
      {"2147483648", "invalid value: integer `2147483648`, expected i32"},
      {"-2147483649", "invalid value: integer `-2147483649`, expected i32"},
      {"\"18\"", "invalid type: string \"18\", expected i32"},
      {"1.0", "invalid type: floating point `1.0`, expected i32"},
  };
  // Ends right after the permissions key, so a case appends only the raw value and the closing
  // brackets.
  const std::string role_head = R"([{"id": ")" + kR + R"(", "name": "mod", "rank": 1, "isDefault": false, "permissions": )";
  for (const auto& b : bad) {
    expect_fault<std::vector<ServerRoleInfo>>(role_head + b.permissions + "}]", read_server_roles, b.fault);
  }
  // The lowest 32-bit value is still inside the range.
  expect_reads(role_head + "-2147483648}]", read_server_roles,
               std::vector<ServerRoleInfo>{{uuid(kR), "mod", INT32_MIN, 1, false}});
  expect_fault<std::vector<ServerRoleInfo>>(R"([{"id": ")" + kR + R"(", "name": "m", "permissions": 1, "rank": 1}])",
                                            read_server_roles, "missing field `isDefault`");
}

TEST(ServerRecords, BansChannelsCategoriesEmoji) {
  expect_reads(R"([{"user_id": ")" + kU + R"(", "username": "bob", "banned_at": "2024-05-01T10:00:00Z"}])",
               read_server_bans, std::vector<ServerBan>{{uuid(kU), "bob", "2024-05-01T10:00:00Z", std::nullopt}});
  // The time t1 is accepted, so times are carried as plain text and not checked as dates at this
  // stage.
  expect_reads(R"([{"user_id": ")" + kU +
                   R"(", "username": "bob", "banned_at": "t1", "expires_at": "2024-06-01T10:00:00Z"}])",
               read_server_bans, std::vector<ServerBan>{{uuid(kU), "bob", "t1", "2024-06-01T10:00:00Z"}});

  // Only id and isPrivate are required for a channel; name, categoryId and slowModeSecs may be
  // left out.
  const std::string ch = R"({"id": ")" + kS + R"(", "isPrivate": false)";
  expect_reads("[" + ch + "}]", read_channels, std::vector<Channel>{{uuid(kS), std::nullopt, false, std::nullopt, 0}});
  // For name and categoryId null means the same as absent, so this gives the same record as the
  // case above.
  expect_reads("[" + ch + R"(, "name": null, "categoryId": null}])", read_channels,
               std::vector<Channel>{{uuid(kS), std::nullopt, false, std::nullopt, 0}});
  expect_reads("[" + ch + R"(, "name": "general", "categoryId": ")" + kR + R"(", "slowModeSecs": 30}])",
               read_channels, std::vector<Channel>{{uuid(kS), "general", false, uuid(kR), 30}});
  // slowModeSecs differs: absent gives 0, but null is a fault.
  expect_fault<std::vector<Channel>>("[" + ch + R"(, "slowModeSecs": null}])", read_channels,
                                     "invalid type: null, expected i32");
  // A categoryId that is present must parse. The bad text is reported and not turned into an empty
  // category.
  expect_fault<std::vector<Channel>>("[" + ch + R"(, "categoryId": "x"}])", read_channels,
                                     "UUID parsing failed: invalid length: expected one of [32, 36, 38, 45] "
                                     "characters, found 1");
  expect_fault<std::vector<Channel>>(R"([{"id": ")" + kS + R"("}])", read_channels, "missing field `isPrivate`");

  expect_reads(R"([{"id": ")" + kR + R"(", "name": "Разное"}])", read_categories,
               std::vector<Category>{{uuid(kR), "Разное"}});
  expect_reads(R"([{"id": ")" + kR + R"(", "name": "party"}])", read_server_emojis,
               std::vector<ServerEmoji>{{uuid(kR), "party"}});
  expect_fault<std::vector<ServerEmoji>>(R"([{"id": ")" + kR + R"(", "name": null}])", read_server_emojis,
                                         "invalid type: null, expected a string");
}

TEST(ServerRecords, JoinRequestsInvitesAndConversationMembers) {
  expect_reads(R"([{"id": 12, "user_id": ")" + kU + R"(", "username": "eve"}])", read_server_join_requests,
               std::vector<ServerJoinRequest>{{12, uuid(kU), "eve"}});
  // A join request is numbered with a 64-bit integer, so a UUID string in id is a type fault. The
  // fault text quotes the offending value.
  expect_fault<std::vector<ServerJoinRequest>>(R"([{"id": ")" + kS + R"(", "user_id": ")" + kU +
                                                   R"(", "username": "eve"}])",
                                               read_server_join_requests,
                                               "invalid type: string \"" + kS + "\", expected i64");

  // use_count is part of the head, because an invite cannot be read without it.
  const std::string inv = R"({"invite_id": ")" + kS +
                          R"(", "created_by_username": "anna", "created_at": "2024-05-01T10:00:00Z", "use_count": 2)";
  // A null max_uses and an absent expires_at both read as empty. In the record expires_at comes
  // before max_uses, which the next case shows with both filled in.
  expect_reads("[" + inv + R"(, "max_uses": null}])", read_server_invites,
               std::vector<ServerInviteInfo>{{uuid(kS), "anna", "2024-05-01T10:00:00Z", std::nullopt, std::nullopt, 2}});
  expect_reads("[" + inv + R"(, "max_uses": 10, "expires_at": "2024-05-08T10:00:00Z"}])", read_server_invites,
               std::vector<ServerInviteInfo>{{uuid(kS), "anna", "2024-05-01T10:00:00Z", "2024-05-08T10:00:00Z", 10, 2}});
  expect_fault<std::vector<ServerInviteInfo>>(R"([{"invite_id": ")" + kS +
                                                  R"(", "created_by_username": "a", "created_at": "t"}])",
                                              read_server_invites, "missing field `use_count`");

  // The role is kept as the text received; the next case reads the unknown role x without a fault.
  expect_reads(R"([{"user_id": ")" + kU + R"(", "username": "anna", "role": "owner"}])", read_members_with_roles,
               std::vector<MemberWithRole>{{uuid(kU), "anna", "owner", std::nullopt}});
  expect_reads(R"([{"user_id": ")" + kU + R"(", "username": "anna", "role": "x", "display_name": "A"}])",
               read_members_with_roles, std::vector<MemberWithRole>{{uuid(kU), "anna", "x", "A"}});
  expect_fault<std::vector<MemberWithRole>>(R"([{"user_id": ")" + kU + R"(", "username": "anna"}])",
                                            read_members_with_roles, "missing field `role`");
}

TEST(ServerPermissions, BitsInAscendingOrder) {
  EXPECT_TRUE(permissions_set(0).empty());
  // 63 is 1+2+4+8+16+32, the six known bits, and the result must follow the order of
  // kServerPermissions.
  EXPECT_EQ(permissions_set(63), std::vector<ServerPermission>(std::begin(kServerPermissions),
                                                               std::end(kServerPermissions)));
  // 64 and 128 name no permission and are dropped, which leaves 1 for kInvite and 4 for kChannels,
  // lowest bit first.
  EXPECT_EQ(permissions_set(64 | 128 | 4 | 1),
            (std::vector<ServerPermission>{ServerPermission::kInvite, ServerPermission::kChannels}));
  // -1 has all 32 bits set, yet only the six known permissions come back.
  EXPECT_EQ(permissions_set(-1).size(), 6u);
  // kRoles is bit 8. Setting it in 0 gives 8, clearing it in 63 gives 55, and setting it again
  // changes nothing.
  EXPECT_EQ(with_permission(0, ServerPermission::kRoles, true), 8);
  EXPECT_EQ(with_permission(63, ServerPermission::kRoles, false), 55);
  EXPECT_EQ(with_permission(8, ServerPermission::kRoles, true), 8);
}

// Role id and role name are fixed fillers, so cases differ only in owner flag, bits and rank.
MemberAuthority authority(bool owner, std::int32_t permissions, std::int32_t rank) {
  return MemberAuthority{owner, Uuid{}, "r", permissions, rank};
}

TEST(ServerPermissions, PermissionTest) {
  const std::string not_member(i18n::tr("core-require-own-server-permission-2"));
  const std::string no_rights(i18n::tr("core-require-own-server-permission-1"));
  struct Case {
    std::optional<MemberAuthority> own;
    ServerPermission bit;
    std::string fault;  // empty: allowed
  };
  // An owner passes with no bits set, and everyone else needs the very bit asked for. Rank plays
  // no part: rank 9 without the bit is refused, while rank 0 with all six is allowed. Bit 64 lies
  // outside the known ones and grants nothing.
  const Case cases[] = {
      {std::nullopt, ServerPermission::kInvite, not_member},
      {authority(true, 0, 0), ServerPermission::kKick, ""},
      {authority(false, 1, 9), ServerPermission::kInvite, ""},
      {authority(false, 1, 9), ServerPermission::kKick, no_rights},
      {authority(false, 63, 0), ServerPermission::kEveryone, ""},
      {authority(false, 64, 100), ServerPermission::kInvite, no_rights},
      {authority(false, -1, 0), ServerPermission::kMessages, ""},
  };
  for (const auto& c : cases) {
    auto r = check_server_permission(c.own, c.bit);
    if (c.fault.empty()) {
      ASSERT_TRUE(r) << static_cast<int>(c.bit);
      // Success hands back the caller's own authority, so later steps can use it without another
      // lookup.
      EXPECT_EQ(*r, *c.own);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.fault);
    }
  }
}

TEST(ServerPermissions, RankTest) {
  const std::string refused(i18n::tr("core-remove-server-member-impl-1"));
  struct Case {
    MemberAuthority actor;
    std::optional<MemberAuthority> target;
    bool allowed;
  };
  // The actor must rank strictly higher: 5 over 4 passes, 5 over 5 does not. The INT32 extremes
  // guard against comparing by subtraction, since INT32_MIN minus INT32_MAX would wrap to 1 and
  // look like a higher rank. An owner passes over any rank but not over another owner, and no rank
  // lifts a member over an owner. An absent target is allowed.
  const Case cases[] = {
      {authority(false, 2, 5), authority(false, 0, 5), false},
      {authority(false, 2, 5), authority(false, 0, 4), true},
      {authority(false, 2, 5), authority(false, 0, 6), false},
      {authority(false, 2, -1), authority(false, 0, -2), true},
      {authority(false, 2, INT32_MIN), authority(false, 0, INT32_MAX), false},
      {authority(false, 2, INT32_MAX), authority(false, 0, INT32_MIN), true},
      {authority(true, 0, 0), authority(false, 0, 100), true},
      {authority(true, 0, 0), authority(true, 0, 0), false},
      {authority(false, 63, INT32_MAX), authority(true, 0, INT32_MIN), false},
      {authority(false, 0, 0), std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto r = check_rank_over(c.actor, c.target);
    EXPECT_EQ(r.has_value(), c.allowed) << c.actor.rank << " over " << (c.target ? c.target->rank : 0);
    if (!r) {
      EXPECT_EQ(r.error().text(), refused);
    }
  }
}

TEST(ConversationRoles, LevelsAndTest) {
  struct Case {
    std::string role;
    int level;
  };
  // Matching is exact, so a capital letter or a trailing space drops the role to level 0. Unknown
  // roles also give 0 and not an error, which leaves them with the least rights.
  const Case cases[] = {{"owner", 2}, {"moderator", 1}, {"member", 0}, {"Owner", 0},
                        {"MODERATOR", 0}, {"", 0}, {"owner ", 0}, {"admin", 0}};
  for (const auto& c : cases) EXPECT_EQ(role_level(c.role), c.level) << c.role;

  const std::string short_of(i18n::tr("core-require-own-role-at-least-1"));
  const std::string not_member(i18n::tr("core-require-own-role-at-least-2"));
  struct Check {
    std::optional<std::string> own;
    ConversationRole required;
    std::string fault;
  };
  // No role at all means not a member, while an unknown role such as Owner is a member of too low
  // a level; the two give different messages. A higher level satisfies a lower demand, so owner
  // passes for kModerator.
  const Check checks[] = {
      {std::nullopt, ConversationRole::kModerator, not_member},
      {"member", ConversationRole::kModerator, short_of},
      {"moderator", ConversationRole::kModerator, ""},
      {"owner", ConversationRole::kModerator, ""},
      {"moderator", ConversationRole::kOwner, short_of},
      {"owner", ConversationRole::kOwner, ""},
      {"Owner", ConversationRole::kOwner, short_of},
  };
  for (const auto& c : checks) {
    auto r = check_role_at_least(c.own, c.required);
    // Success is mapped to an empty string, so one comparison covers both outcomes.
    EXPECT_EQ(r ? std::string() : r.error().text(), c.fault) << c.own.value_or("<none>");
  }
}

}  // namespace server_records_test
}  // namespace ravik::wire
