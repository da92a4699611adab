/*
 * Checks the path from a JSON body to usable message, welcome, key package, device and history
 * request records. The readers first build raw records whose byte fields are still base64 text, so
 * bad base64 does not show at that stage. decode_raw then turns each raw record into its final
 * form with real bytes, or fails with the base64 error. Notification rows take another route and
 * are sorted into sets by level. The expect_ helpers check the record read or the fault reported.
 */
#include "core/wire/message_records.h"

#include <gtest/gtest.h>

#include "core/wire/b64.h"
#include "i18n/i18n.h"
#include "reply_check.h"

namespace ravik::wire {
namespace message_records_test {

using reply_check::expect_fault;
using reply_check::expect_reads;
using reply_check::uuid;

// Three different ids, so that a reader which puts one into the wrong field fails the comparison.
const std::string kU = "16fd2706-8baf-433b-82eb-8c7fada847da";
const std::string kC = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kD = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

TEST(MessageRecords, RawMessages) {
  // The closing brace is left off so that each case can append members before ending the object.
  const std::string head = R"({"id": 5, "sender_user_id": ")" + kU + R"(", "ciphertext": "AAEC")";
  struct Case {
    std::string body;
    std::vector<RawMessage> want;
  };
  // An absent created_at and a null one both read as nullopt, and its text is kept as it stands
  // without being parsed as a date. The unknown conversation_id is skipped. Zero and negative ids
  // pass, and so does an empty ciphertext.
  const Case cases[] = {
      {"[]", {}},
      {"[" + head + "}]", {{5, uuid(kU), "AAEC", std::nullopt}}},
      {"[" + head + R"(, "created_at": null}])", {{5, uuid(kU), "AAEC", std::nullopt}}},
      {"[" + head + R"(, "created_at": "вчера, 10:00"}])", {{5, uuid(kU), "AAEC", "вчера, 10:00"}}},
      {"[" + head + R"(, "conversation_id": ")" + kC + R"("}])", {{5, uuid(kU), "AAEC", std::nullopt}}},
      {R"([{"id": 0, "sender_user_id": ")" + kU + R"(", "ciphertext": ""}, {"id": -9, "sender_user_id": ")" + kU +
           R"(", "ciphertext": "AA=="}])",
       {{0, uuid(kU), "", std::nullopt}, {-9, uuid(kU), "AA==", std::nullopt}}},
  };
  for (const auto& c : cases) expect_reads(c.body, read_raw_messages, c.want);

  struct Bad {
    std::string body;
    std::string fault;
  };
  // The fault names the value, not its spelling, so 5e0 is reported as 5.0. A null body is not an
  // empty list, and a null element is not an empty record. created_at may be null but not a
  // number.
  const Bad bad[] = {
      {R"([{"id": 5.0, "sender_user_id": ")" + kU + R"(", "ciphertext": "AAEC"}])",
       "invalid type: floating point `5.0`, expected i64"},
      {R"([{"id": 5e0, "sender_user_id": ")" + kU + R"(", "ciphertext": "AAEC"}])",
       "invalid type: floating point `5.0`, expected i64"},
      {R"([{"id": 5, "sender_user_id": ")" + kU + R"("}])", "missing field `ciphertext`"},
      {"[" + head + R"(, "id": 6}])", "duplicate field `id`"},
      {"[" + head + R"(, "created_at": 17}])", "invalid type: integer `17`, expected a string"},
      {"null", "invalid type: null, expected a sequence"},
      {"[null]", "invalid type: null, expected struct RawMessage"},
  };
  for (const auto& b : bad) expect_fault<std::vector<RawMessage>>(b.body, read_raw_messages, b.fault);
}

TEST(MessageRecords, WelcomesKeyPackagesDevicesRequests) {
  // The base64 strings come back unchanged, since the reader does not decode them.
  expect_reads(R"([{"id": 3, "conversation_id": ")" + kC + R"(", "welcome_bytes": "AQ==", "ratchet_tree_bytes": "Ag=="}])",
               read_raw_pending_welcomes, std::vector<RawPendingWelcome>{{3, uuid(kC), "AQ==", "Ag=="}});
  expect_fault<std::vector<RawPendingWelcome>>(R"([{"id": 3, "conversation_id": ")" + kC + R"(", "welcome_bytes": "AQ=="}])",
                                               read_raw_pending_welcomes, "missing field `ratchet_tree_bytes`");

  // An empty list is a good answer, but the member that holds it must be there: {} fails below.
  expect_reads(R"({"key_packages": []})", read_key_packages_resp, KeyPackagesResp{});
  expect_reads(R"({"key_packages": [{"device_id": ")" + kD + R"(", "key_package_bytes": "AQID"}]})",
               read_key_packages_resp, KeyPackagesResp{{{uuid(kD), "AQID"}}});
  expect_fault<KeyPackagesResp>("{}", read_key_packages_resp, "missing field `key_packages`");
  // A sequence is refused outright here, not read by position as the markers are. The fault calls
  // the record Resp, which is not the C++ type's name, and the device fault further down likewise
  // says Raw.
  expect_fault<KeyPackagesResp>("[]", read_key_packages_resp, "invalid type: sequence, expected struct Resp");
  expect_fault<KeyPackagesResp>(R"({"key_packages": [{"device_id": ")" + kD + R"("}]})", read_key_packages_resp,
                                "missing field `key_package_bytes`");

  expect_reads(R"([{"id": ")" + kD + R"(", "signature_pubkey": "AQ==", "cert": "Ag=="}])", read_raw_devices,
               std::vector<RawDevice>{{uuid(kD), "AQ==", "Ag=="}});
  expect_fault<std::vector<RawDevice>>("[5]", read_raw_devices, "invalid type: integer `5`, expected struct Raw");

  // The raw string uses the delimiter j because the device name ends in a bracket followed by a
  // quote, which would close a plain R"( literal too soon.
  expect_reads(R"([{"id": ")" + kC + R"(", "device_id": ")" + kD +
                   R"j(", "device_name": "laptop (linux)", "hpke_pubkey": "AQ==", "signature": "Ag=="}])j",
               read_raw_history_requests,
               std::vector<RawHistoryRequest>{{uuid(kC), uuid(kD), "laptop (linux)", "AQ==", "Ag=="}});
  expect_fault<std::vector<RawHistoryRequest>>(R"([{"id": ")" + kC + R"(", "device_id": ")" + kD +
                                                   R"(", "hpke_pubkey": "AQ==", "signature": "Ag=="}])",
                                               read_raw_history_requests, "missing field `device_name`");
}

TEST(MessageRecords, NotificationLevelsAndCreatedBlob) {
  const std::string a = kU, b = kC, c = kD;
  auto rows = read_body<std::vector<NotificationRow>>(
      R"([{"conversation_id": ")" + a + R"(", "level": "none"}, {"conversation_id": ")" + b +
          R"(", "level": "mentions"}, {"conversation_id": ")" + c + R"(", "level": "all"}])",
      read_notification_rows);
  // The fault chain is printed on failure, and stopping here keeps the later lines from using rows
  // that were never read.
  ASSERT_TRUE(rows) << rows.error().chain_text();
  ASSERT_EQ(rows->size(), 3u);
  // The three rows have one level each. The none row lands in one set, the mentions row in the
  // other, and the all row in neither, so a conversation found in neither set is not restricted by
  // these rows.
  const auto sets = notification_sets(*rows);
  EXPECT_EQ(sets.none, (UuidSet{uuid(a)}));
  EXPECT_EQ(sets.mentions, (UuidSet{uuid(b)}));
  expect_fault<std::vector<NotificationRow>>(R"([{"conversation_id": ")" + a + R"("}])", read_notification_rows,
                                             "missing field `level`");

  expect_reads(R"({"id": ")" + kC + R"("})", read_created, Created{uuid(kC)});
  // The id has to be a UUID: blob-1 has 6 characters and fails on its length. The number below
  // fails earlier, on its type, before any UUID parsing.
  expect_fault<Created>(R"({"id": "blob-1"})", read_created,
                        "UUID parsing failed: invalid length: expected one of [32, 36, 38, 45] characters, found 6");
  expect_fault<Created>(R"({"id": 1})", read_created, "invalid type: integer `1`, expected UUID text");
}

TEST(MessageRecords, DecodesByteFields) {
  // AAEC decodes to the bytes 0, 1, 2, while the id, sender and time are carried over unchanged.
  auto m = decode_raw(RawMessage{7, uuid(kU), "AAEC", "t"});
  ASSERT_TRUE(m);
  // The extra brackets keep the commas inside the braces from being taken as separators between
  // macro arguments.
  EXPECT_EQ(*m, (NodeMessage{7, uuid(kU), Bytes{0, 1, 2}, "t"}));

  auto w = decode_raw(RawPendingWelcome{1, uuid(kC), "AQ==", "AgM="});
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (PendingWelcome{1, uuid(kC), Bytes{1}, Bytes{2, 3}}));

  // Empty base64 text decodes to zero bytes and is not an error.
  auto k = decode_raw(Kp{uuid(kD), ""});
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, (ClaimedKeyPackage{uuid(kD), Bytes{}}));

  auto d = decode_raw(RawDevice{uuid(kD), "AQ==", "Ag=="});
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (DeviceRecord{uuid(kD), Bytes{1}, Bytes{2}}));

  auto h = decode_raw(RawHistoryRequest{uuid(kC), uuid(kD), "pc", "AQ==", "Ag=="});
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (HistoryRequest{uuid(kC), uuid(kD), "pc", Bytes{1}, Bytes{2}}));

  // Each bad field fails with from_b64's own error, whichever field it is.
  struct Case {
    Result<void> result;
    std::string text;
  };
  // The decoders return different record types. Dropping the value and passing on only the error
  // lets all the results sit in one table.
  auto as_void = [](auto r) -> Result<void> {
    if (!r) return fail(r.error());
    return {};
  };
  // The bad texts have too little padding, a character outside the alphabet, leftover bits that
  // are not zero (R is 17, binary 010001, and its last four bits belong to no byte), a trailing
  // newline and no padding at all. The expected text comes from from_b64 itself, so rewording its
  // errors does not break this table.
  const Case cases[] = {
      {as_void(decode_raw(RawMessage{1, uuid(kU), "AA=", std::nullopt})), from_b64("AA=").error().text()},
      {as_void(decode_raw(RawPendingWelcome{1, uuid(kC), "AQ==", "A*=="})), from_b64("A*==").error().text()},
      {as_void(decode_raw(RawDevice{uuid(kD), "AR==", "AQ=="})), from_b64("AR==").error().text()},
      {as_void(decode_raw(RawHistoryRequest{uuid(kC), uuid(kD), "pc", "AQ==", "AQ==\n"})),
       from_b64("AQ==\n").error().text()},
      {as_void(decode_raw(Kp{uuid(kD), "AQ"})), from_b64("AQ").error().text()},
  };
  for (const auto& c : cases) {
    // The error may be read only after a failure is certain, so a decode that succeeds stops the
    // test here.
    ASSERT_FALSE(c.result) << c.text;
    EXPECT_EQ(c.result.error().text(), c.text);
  }
}

}  // namespace message_records_test
}  // namespace ravik::wire
