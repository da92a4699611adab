/*
 * Feeds literal lists to the helpers that decode, filter and index records, then compares the
 * results. Decoding and signature checks come first, then rows, devices, members and call entries,
 * and last the text, set, map and search helpers. The tests share three constant ids and otherwise
 * build their own data, so they do not depend on each other. Results held in vectors are compared
 * whole where their order matters, while sets and maps are compared by content.
 */
#include "core/wire/collections.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/wire/b64.h"
#include "core/wire/file_ref.h"
#include "crypto/history_transfer.h"
#include "crypto/identity.h"
#include "reply_check.h"

namespace ravik::wire {
namespace collections_test {

using reply_check::uuid;

// Where a test needs a "self", whether device, user or member, kA plays it, and kB and kC are the
// others.
const Uuid kA = uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
const Uuid kB = uuid("7c9e6679-7425-40de-944b-e07fc1f90ae7");
const Uuid kC = uuid("16fd2706-8baf-433b-82eb-8c7fada847da");

TEST(DecodeRawRecords, DecodesInOrderOrFailsWhole) {
  // "AQ==" is the single byte 1. The empty text of the second record is valid and gives zero bytes
  // rather than a failure.
  const std::vector<RawMessage> good = {{1, kA, "AQ==", std::nullopt}, {2, kB, "", "t"}};
  auto ok = decode_raw_records(good);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, (std::vector<NodeMessage>{{1, kA, Bytes{1}, std::nullopt}, {2, kB, Bytes{}, "t"}}));

  // Two records are broken in different ways: a character outside the alphabet, then a length of
  // 3. The expected error is that of "A?==", so the first fault in list order is reported and the
  // good first record is not returned.
  const std::vector<RawMessage> bad = {{1, kA, "AQ==", std::nullopt}, {2, kB, "A?==", std::nullopt}, {3, kC, "AQ=", std::nullopt}};
  auto failed = decode_raw_records(bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), from_b64("A?==").error().text());

  // An empty list is a success with an empty result. The element type is spelled out because it
  // selects which record type is decoded.
  auto none = decode_raw_records(std::vector<RawDevice>{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  const std::vector<Kp> kps = {{kA, "AQI="}};
  auto claimed = decode_raw_records(kps);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(*claimed, (std::vector<ClaimedKeyPackage>{{kA, Bytes{1, 2}}}));

  // The second byte field of the second record is the one that fails.
  const std::vector<RawPendingWelcome> welcomes = {{1, kA, "AQ==", "AQ=="}, {2, kB, "AQ==", "AQ"}};
  auto w = decode_raw_records(welcomes);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), from_b64("AQ").error().text());
}

// A request survives when it comes from another device and its signature matches the account name,
// the device id and the hpke bytes.
TEST(HistoryRequests, KeepsOnlyVerifiedRequestsOfOtherDevices) {
  const Bytes seed(32, 7);
  auto keys = crypto::IdentityKeys::from_seed(seed);
  ASSERT_TRUE(keys);
  const Bytes hpke(32, 9);
  // Key, name and hpke bytes stay fixed here, so two signatures differ solely by the device they
  // were made for.
  auto signed_by = [&](const Uuid& device) {
    return crypto::sign_history_request(*keys, as_bytes("anna"), device.bytes, hpke);
  };
  const Uuid own = kA;
  // The first request is correctly signed and falls out just because its device is `own`. The
  // second names device kB but carries a signature made for kC. The third passes both checks.
  const std::vector<HistoryRequest> requests = {
      {kC, own, "this one", hpke, signed_by(own)},
      {kB, kB, "wrong device in signature", hpke, signed_by(kC)},
      {kA, kC, "new laptop", hpke, signed_by(kC)},
  };
  ::testing::internal::CaptureStderr();
  auto kept = keep_verified_history_requests(requests, own, keys->public_key(), "anna");
  const std::string console = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].device_name, "new laptop");
  // The console text is compared in full, so the own device's request must be dropped without a
  // message while the bad signature is reported.
  EXPECT_EQ(console, "[history] запрос " + kB.to_string() + " с неверной подписью — пропущен\n");

  // Another account's name does not verify either.
  ::testing::internal::CaptureStderr();
  // The signatures cover "anna", so checking them against "bob" fails even for the request kept
  // above. Stderr is captured again to keep the expected warnings out of the test output.
  EXPECT_TRUE(keep_verified_history_requests(requests, own, keys->public_key(), "bob").empty());
  ::testing::internal::GetCapturedStderr();

  // The code is derived from the hpke bytes alone and is six characters long; the request itself
  // travels along unchanged.
  auto coded = add_history_codes(kept);
  ASSERT_EQ(coded.size(), 1u);
  EXPECT_EQ(coded[0].code, crypto::history_code(hpke));
  EXPECT_EQ(coded[0].code.size(), 6u);
  EXPECT_EQ(coded[0].request, kept[0]);
}

TEST(HistoryRows, DropBlockedSendersButNotSelf) {
  // kA is in the blocked set on purpose: the user's own rows must stay even then.
  const UuidSet blocked = {kB, kA};
  // Row 3 has no readable id and is dropped. Row 5 is kB in upper case without dashes, so blocking
  // has to compare parsed ids, not their text.
  const std::vector<StoredHistoryRow> rows = {
      {1, kA.to_string(), "mine"},
      {2, kB.to_string(), "blocked"},
      {3, "not-a-uuid", "garbled"},
      {4, kC.to_string(), "other"},
      {5, "7C9E6679742540DE944BE07FC1F90AE7", "blocked, other text form"},
  };
  EXPECT_EQ(history_rows_without_blocked(rows, blocked, kA),
            (std::vector<HistoryRow>{{1, kA, "mine"}, {4, kC, "other"}}));
  // With nobody blocked, the garbled row still goes: five rows in, four out.
  EXPECT_EQ(history_rows_without_blocked(rows, UuidSet{}, kA).size(), 4u);

  // An unreadable id removes the pair, but an empty name does not.
  EXPECT_EQ(conversation_rows_with_ids({{kA.to_string(), "anna"}, {"x", "bob"}, {kB.to_string(), ""}}),
            (std::vector<std::pair<Uuid, std::string>>{{kA, "anna"}, {kB, ""}}));
}

TEST(HistoryFiles, EntriesHoldBlobIdAndCopy) {
  const Bytes key(32, 1);
  const FileRef file = new_file_ref(kB, key, "a.txt", "text/plain", 3);
  // The pair's id kA differs from the file's own blob id kB, which shows that the outer "blob_id"
  // comes from the pair.
  const auto entries = history_file_entries({{kA, file}});
  ASSERT_EQ(entries.size(), 1u);
  // The copy is spliced in without quotes, so it must be a nested JSON object and not a string
  // holding JSON.
  EXPECT_EQ(entries[0].dump(), R"({"blob_id":")" + kA.to_string() + R"(","copy":)" + file_ref_value(file).dump() + "}");
  EXPECT_TRUE(history_file_entries({}).empty());
}

TEST(Devices, OtherActiveDevice) {
  auto device = [](const Uuid& id, bool revoked) { return MyDevice{id, "d", "c", "l", revoked, false}; };
  struct Case {
    std::vector<MyDevice> devices;
    bool want;
  };
  // A revoked device does not count, and neither does the own one. In the last case kA is not
  // listed at all, yet active kC is enough for true.
  const Case cases[] = {
      {{}, false},
      {{device(kA, false)}, false},
      {{device(kA, false), device(kB, true)}, false},
      {{device(kA, false), device(kB, false)}, true},
      {{device(kB, true), device(kC, false)}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(has_other_active_device(c.devices, kA), c.want) << c.devices.size();
}

TEST(Members, OtherMemberNames) {
  const std::vector<MemberWithRole> members = {
      {kA, "me", "owner", std::nullopt}, {kB, "bob", "member", std::nullopt}, {kC, "eve", "moderator", "Eve"}};
  // The result holds "eve", the account name, and not the "Eve" in the record's last field.
  EXPECT_EQ(other_member_names(members, kA), (std::vector<std::string>{"bob", "eve"}));
  // An own id that matches no member removes nobody.
  EXPECT_EQ(other_member_names(members, uuid("00000000-0000-0000-0000-000000000001")).size(), 3u);
}

TEST(CallHelpers, ParticipantAndIceEntries) {
  const UuidMap<std::int32_t> numbers = {{kB, 7}};
  auto gain = [&](const Uuid& id) { return id == kA ? 0.5f : 1.0f; };
  // Ids without a number get 0, as kA and kC do here. The last field is true for ids in the fourth
  // argument.
  EXPECT_EQ(participant_entries({kA, kB, kC}, numbers, {kC}, gain),
            (std::vector<ParticipantEntry>{{kA, 0, 0.5f, false}, {kB, 7, 1.0f, false}, {kC, 0, 1.0f, true}}));
  // Entries come from the first list alone; kA in the other set does not create one.
  EXPECT_TRUE(participant_entries({}, numbers, {kA}, gain).empty());

  EXPECT_EQ(ice_server_entries({"stun:a:3478", "stun:b"}),
            (std::vector<IceServerEntry>{{"stun:a:3478", "", ""}, {"stun:b", "", ""}}));
}

TEST(TextHelpers, PreviewInitialsAndPrefixes) {
  // The hidden part has ten characters but becomes three blocks, so the mask does not show its
  // length.
  EXPECT_EQ(masked_preview_text({{"see ", false}, {"the secret", true}, {" end", false}}), "see ▒▒▒ end");
  EXPECT_EQ(masked_preview_text({}), "");

  struct Letters {
    std::string text;
    std::size_t n;
    std::string want;
  };
  // Words are split at Unicode spaces too, here U+3000 and U+00A0, and a run of spaces counts as
  // one break. `n` caps the number of letters, and their case is kept.
  const Letters letters[] = {
      {"Anna  Maria Smith", 2, "AM"},
      {"Anna  Maria Smith", 5, "AMS"},
      {" \t\u3000 ", 2, ""},
      {"", 2, ""},
      {"ёжик\u00a0Лис", 2, "ёЛ"},
      {"anna bob", 0, ""},
      {"  lead", 1, "l"},
  };
  for (const auto& c : letters) EXPECT_EQ(first_letters(c.text, c.n), c.want) << c.text;

  struct Take {
    std::string text;
    std::size_t n;
    std::string want;
  };
  // Counting goes by code point, not byte: the emoji takes four bytes in UTF-8 but counts as one.
  const Take takes[] = {
      {"Ёлка", 2, "Ёл"},
      {"Ёлка", 10, "Ёлка"},
      {"abc", 0, ""},
      {"", 3, ""},
      {"a😀b", 2, "a😀"},
  };
  for (const auto& c : takes) EXPECT_EQ(take_chars(c.text, c.n), c.want) << c.text;
  EXPECT_EQ(take_chars("Ёлка", 2).size(), 4u);
}

TEST(SetsAndMaps, Builders) {
  // The set is filled by three calls in a row, so each builder must add to what is there instead
  // of replacing it.
  UuidSet ids;
  extend_uuid_set(ids, {kA, kA});
  extend_id_set_from_records(ids, {{"bob", kB}});
  extend_id_set_from_pairs(ids, {{kC, "x"}});
  EXPECT_EQ(ids, (UuidSet{kA, kB, kC}));

  std::unordered_set<std::uint64_t> numbers;
  extend_u64_set(numbers, {1, 2});
  extend_u64_set_from_records(numbers, {{2, "a"}, {UINT64_MAX, "b"}});
  EXPECT_EQ(numbers, (std::unordered_set<std::uint64_t>{1, 2, UINT64_MAX}));

  UuidMap<PendingWelcome> welcomes;
  // Both records have key kA; the later one, with id 2, wins.
  extend_map_from_records<PendingWelcome>(welcomes, {{kA, PendingWelcome{1, kA, {}, {}}}, {kA, PendingWelcome{2, kA, {}, {}}}});
  ASSERT_EQ(welcomes.size(), 1u);
  EXPECT_EQ(welcomes.at(kA).id, 2);

  UuidMap<std::string> texts;
  // A missing text leaves no key behind, rather than an empty string under kB.
  insert_present_texts(texts, {{kA, "a"}, {kB, std::nullopt}});
  EXPECT_EQ(texts, (UuidMap<std::string>{{kA, "a"}}));

  UuidMap<Uuid> seconds;
  insert_present_ids(seconds, {{kA, std::nullopt}, {kB, kC}});
  EXPECT_EQ(seconds, (UuidMap<Uuid>{{kB, kC}}));

  UuidMap<std::int32_t> positive;
  // Zero and negative numbers are skipped, so just kB with 1 remains.
  insert_positive_numbers(positive, {{kA, 0}, {kB, 1}, {kC, -5}});
  EXPECT_EQ(positive, (UuidMap<std::int32_t>{{kB, 1}}));

  UuidMap<std::string> levels;
  insert_levels(levels, {{kA, "none"}, {kA, "mentions"}});
  EXPECT_EQ(levels, (UuidMap<std::string>{{kA, "mentions"}}));

  std::unordered_map<std::uint64_t, std::string> by_key;
  insert_by_u64_key(by_key, {{5, "a"}, {5, "b"}});
  EXPECT_EQ(by_key, (std::unordered_map<std::uint64_t, std::string>{{5, "b"}}));
}

TEST(Search, FindFirstAndFilter) {
  // kA's first record has no text, so the search must go on to "later a". For kB the first of two
  // texts wins.
  const std::vector<std::pair<Uuid, std::optional<std::string>>> records = {
      {kA, std::nullopt}, {kB, "first b"}, {kA, "later a"}, {kB, "second b"}};
  EXPECT_EQ(find_by_id(records, kA), "later a");
  EXPECT_EQ(find_by_id(records, kB), "first b");
  EXPECT_EQ(find_by_id(records, kC), std::nullopt);

  const std::vector<BlockedUser> users = {{kA, "a"}, {kB, "b"}, {kC, "c"}};
  auto id_of = [](const BlockedUser& u) { return u.user_id; };
  // The list's order decides, not the set's: kB stands before kC among the users, so "b" is found.
  const BlockedUser* hit = first_in_id_set(users, UuidSet{kC, kB}, id_of);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->username, "b");
  EXPECT_EQ(first_in_id_set(users, UuidSet{}, id_of), nullptr);

  const UuidMap<int> known = {{kA, 1}, {kC, 3}};
  // The output keeps the order of the given pairs, kC before kA; the map serves just as a
  // membership test.
  EXPECT_EQ(filter_known_ids<int>({{kC, "c"}, {kB, "b"}, {kA, "a"}}, known),
            (std::vector<std::pair<Uuid, std::string>>{{kC, "c"}, {kA, "a"}}));
}

}  // namespace collections_test
}  // namespace ravik::wire
