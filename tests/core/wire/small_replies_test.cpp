/*
 * Fixes how short node replies, most with one or two members, are read, and how two JSON maps
 * become lookup tables. The replies go through expect_reads and expect_fault, each with its own
 * reader. The maps are read directly, because they treat bad input differently: read_display_names
 * returns an error, while read_peer_volumes falls back to an empty map.
 */
#include "core/wire/small_replies.h"

#include <gtest/gtest.h>

#include "reply_check.h"

namespace ravik::wire {
namespace small_replies_test {

using reply_check::expect_fault;
using reply_check::expect_reads;
using reply_check::uuid;

// These are plain pointers, so a joined body must start from a std::string, as the cases below do.
const char* const kA = "0f8fad5b-d9cb-469f-a165-70867728950e";
const char* const kB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

TEST(SmallReplies, PostedMessageId) {
  // Unknown members are skipped whole, however deeply nested.
  expect_reads(R"({"id": 7, "extra": {"deep": [1, 2]}})", read_posted_resp, PostedResp{7});
  expect_reads(R"({"id": -1})", read_posted_resp, PostedResp{-1});
  expect_reads("{\"id\": 7}\n", read_posted_resp, PostedResp{7});
  // A repeated member is refused even when both values are the same.
  expect_fault<PostedResp>(R"({"id": 7, "id": 7})", read_posted_resp, "duplicate field `id`");
  expect_fault<PostedResp>(R"({"id": 7.5})", read_posted_resp,
                           "invalid type: floating point `7.5`, expected i64");
  // A line end after the object is fine, as shown above, but a second value is not.
  expect_fault<PostedResp>(R"({"id": 7} {"id": 8})", read_posted_resp, "trailing characters");
  expect_fault<PostedResp>("", read_posted_resp, "EOF while parsing a value");
  // The fault text says Resp although the C++ type is PostedResp; the expected name is part of the
  // message and does not follow the type.
  expect_fault<PostedResp>("null", read_posted_resp, "invalid type: null, expected struct Resp");
}

TEST(SmallReplies, OptionalMembersReadAsNone) {
  // Absent and null both give an empty optional, but a value of the wrong type is still a fault
  // and does not read as empty.
  expect_reads(R"({})", read_role_resp, RoleResp{});
  expect_reads(R"({"role": null})", read_role_resp, RoleResp{});
  expect_reads(R"({"role": "moderator"})", read_role_resp, RoleResp{"moderator"});
  expect_fault<RoleResp>(R"({"role": 1})", read_role_resp, "invalid type: integer `1`, expected a string");

  expect_reads(R"({})", read_pinned_resp, PinnedResp{});
  expect_reads(R"({"message_id": null})", read_pinned_resp, PinnedResp{});
  expect_reads(R"({"message_id": 12})", read_pinned_resp, PinnedResp{12});
  // 12.0 is refused although it is a whole number, since an id must be written as an integer.
  expect_fault<PinnedResp>(R"({"message_id": 12.0})", read_pinned_resp,
                           "invalid type: floating point `12.0`, expected i64");

  expect_reads(R"({"display_name": null})", read_display_name_resp, DisplayNameResp{});
  expect_reads(R"({"display_name": "Анна"})", read_display_name_resp, DisplayNameResp{"Анна"});
}

TEST(SmallReplies, RequiredMembersAndTypes) {
  // The base64 text is kept as received; decoding it is left to whoever uses the record.
  expect_reads(R"({"image_b64": "AAEC"})", read_image_resp, ImageResp{"AAEC"});
  // In the raw literal the backslashes belong to the JSON, and the reader turns them into a real
  // carriage return and line feed, as in the expected value.
  expect_reads(R"({"sdp": "v=0\r\n"})", read_answer, Answer{"v=0\r\n"});
  expect_fault<Answer>("null", read_answer, "invalid type: null, expected struct Answer");
  expect_reads(R"({"evaluated": "AA=="})", read_oprf_resp, OprfResp{"AA=="});
  expect_reads(R"({"epoch": 3, "group_info": "AAEC"})", read_group_info_resp, GroupInfoResp{3, "AAEC"});
  expect_fault<GroupInfoResp>(R"({"epoch": 3})", read_group_info_resp, "missing field `group_info`");
  expect_reads(R"({"identity_pubkey": "AAEC"})", read_identity_pubkey_resp, IdentityPubkeyResp{"AAEC"});
  expect_reads(R"({"exists": false})", read_exists_resp, ExistsResp{false});
  expect_fault<ExistsResp>(R"({"exists": "true"})", read_exists_resp,
                           "invalid type: string \"true\", expected a boolean");
  // Keys are matched letter by letter. The snake case spelling of this one is skipped as unknown,
  // and the fault names the missing voiceEncrypted.
  expect_reads(R"({"voiceEncrypted": true})", read_voice_encrypted_resp, VoiceEncryptedResp{true});
  expect_fault<VoiceEncryptedResp>(R"({"voice_encrypted": true})", read_voice_encrypted_resp,
                                   "missing field `voiceEncrypted`");
  expect_reads(std::string(R"({"challenge_id": ")") + kA + R"(", "nonce": "AAEC"})", read_challenge_resp,
               ChallengeResp{uuid(kA), "AAEC"});
  expect_fault<ChallengeResp>(R"({})", read_challenge_resp, "missing field `challenge_id`");
  expect_reads(std::string(R"({"roleId": ")") + kB + R"("})", read_role_id_resp, RoleIdResp{uuid(kB)});
  expect_fault<RoleIdResp>(std::string(R"({"roleid": ")") + kB + R"("})", read_role_id_resp,
                           "missing field `roleId`");
  expect_reads(R"({"token": "t0k"})", read_token_resp, TokenResp{"t0k"});
  expect_reads(std::string(R"({"id": ")") + kA + R"("})", read_history_transfer_resp,
               HistoryTransferResp{uuid(kA)});
  expect_reads(std::string(R"({"token": "t", "user_id": ")") + kB + R"("})", read_login_resp,
               LoginResp{"t", uuid(kB)});
  // A number where an id belongs is a type fault, with wording unlike that for a string that fails
  // to parse as a UUID.
  expect_fault<LoginResp>(R"({"token": "t", "user_id": 5})", read_login_resp,
                          "invalid type: integer `5`, expected UUID text");
}

TEST(SmallReplies, UuidMembers) {
  // The braced form and the bare 32 upper-case digits give the same id as the usual hyphenated
  // text, so ids compare by value and not by spelling.
  expect_reads(std::string(R"({"invite_id": "{)") + kA + R"(}"})", read_invite_resp, InviteResp{uuid(kA)});
  expect_reads(R"({"invite_id": "0F8FAD5BD9CB469FA16570867728950E"})", read_invite_resp, InviteResp{uuid(kA)});
  // The length is checked against the accepted forms, and not-a-uuid has 10 characters.
  expect_fault<InviteResp>(R"({"invite_id": "not-a-uuid"})", read_invite_resp,
                           "UUID parsing failed: invalid length: expected one of [32, 36, 38, 45] characters, "
                           "found 10");

  // An empty list is a valid reply, while null in its place is a fault.
  expect_reads(R"({"user_ids": []})", read_user_ids_resp, UserIdsResp{});
  expect_reads(std::string(R"({"user_ids": [")") + kA + R"(", ")" + kB + R"("]})", read_user_ids_resp,
               UserIdsResp{{uuid(kA), uuid(kB)}});
  expect_fault<UserIdsResp>(R"({"user_ids": null})", read_user_ids_resp,
                            "invalid type: null, expected a sequence");
  // The good first id is not kept: one bad element fails the whole reply.
  expect_fault<UserIdsResp>(std::string(R"({"user_ids": [")") + kA + R"(", 1]})", read_user_ids_resp,
                            "invalid type: integer `1`, expected UUID text");
  expect_reads(std::string(R"({"conversation_ids": [")") + kB + R"("]})", read_voice_unencrypted_resp,
               VoiceUnencryptedResp{{uuid(kB)}});
}

TEST(SmallReplies, Authority) {
  const std::string authority = std::string(R"({"isOwner": false, "roleId": ")") + kA +
                                R"(", "roleName": "mod", "permissions": 3, "rank": 5})";
  expect_reads(R"({"authority": )" + authority + "}", read_authority_resp,
               AuthorityResp{MemberAuthority{false, uuid(kA), "mod", 3, 5}});
  // Null and absent both mean no authority.
  expect_reads(R"({"authority": null})", read_authority_resp, AuthorityResp{});
  expect_reads(R"({})", read_authority_resp, AuthorityResp{});
  // Once an object is given it must be complete. A partial one is a fault and must not pass for no
  // authority.
  expect_fault<AuthorityResp>(R"({"authority": {"isOwner": true}})", read_authority_resp,
                              "missing field `roleId`");
  expect_fault<AuthorityResp>(R"({"authority": 1})", read_authority_resp,
                              "invalid type: integer `1`, expected struct MemberAuthority");
}

TEST(DisplayNames, ReadsAMapOfStrings) {
  // In a map a repeated key is allowed and the last value wins, unlike in the records above. Bob's
  // empty name stays as an entry.
  auto names = read_display_names(R"({"anna": "Анна", "bob": "", "anna": "Anna K"})");
  ASSERT_TRUE(names) << names.error().chain_text();
  EXPECT_EQ(*names, (DisplayNames{{"anna", "Anna K"}, {"bob", ""}}));
  auto empty = read_display_names("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  struct Case {
    std::string body;
    std::string fault;
  };
  // One bad value fails the whole map, even after a good entry. Null is not taken as an absent
  // name.
  const Case cases[] = {
      {R"({"anna": "Анна", "bob": null})", "invalid type: null, expected a string"},
      {R"({"anna": 1})", "invalid type: integer `1`, expected a string"},
      {R"(["anna"])", "invalid type: sequence, expected a map"},
      {R"({"anna": "A")", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto r = read_display_names(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(reply_check::fault_of(r.error()), c.fault) << c.body;
  }
}

TEST(PeerVolumes, ReadsOrGivesNothing) {
  // The whole number 1 is accepted as a volume. The values are compared exactly, so 0.35 must
  // round to the same float as the literal.
  const std::string good = std::string("{\"") + kA + "\": 1, \"" + kB + "\": 0.35}";
  auto v = read_peer_volumes(good);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v.at(uuid(kA)), 1.0f);
  EXPECT_EQ(v.at(uuid(kB)), 0.35f);

  // The later entry for the same id replaces the earlier one, leaving one element.
  auto later = read_peer_volumes(std::string("{\"") + kA + "\": 1, \"" + kA + "\": 0.5}");
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later.at(uuid(kA)), 0.5f);

  // Nothing stored, a key that is not a UUID, a quoted number and a wrong outer type all give an
  // empty map. Dropping the last 3 characters of good leaves it ending in 0. after one complete
  // entry, and that entry must not survive either. 1e300 is valid JSON but far above the largest
  // float, about 3.4e38.
  for (std::optional<std::string> stored :
       {std::optional<std::string>(), std::optional<std::string>(R"({"x": 1})"),
        std::optional<std::string>(good.substr(0, good.size() - 3)),
        std::optional<std::string>(std::string("{\"") + kA + "\": \"1\"}"),
        std::optional<std::string>(std::string("{\"") + kA + "\": 1e300}"),
        std::optional<std::string>("[]"), std::optional<std::string>("")}) {
    EXPECT_TRUE(read_peer_volumes(stored).empty()) << stored.value_or("<none>");
  }
}

}  // namespace small_replies_test
}  // namespace ravik::wire
