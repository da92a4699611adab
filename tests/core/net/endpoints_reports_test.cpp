/*
 * Checks the calls that file, list and resolve reports, first by the requests they send and then
 * by how they read replies. The request test hands a table to expect_requests, while the reply
 * tests give run_with_reply one body and one operation at a time. Two kinds of bad reply are kept
 * apart when filing: valid JSON without a usable id has its own error, and a body that isn't JSON
 * gives the general decoding error.
 */
#include "core/net/endpoints_reports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/wire/json_read.h"
#include "core/wire/node_errors.h"
#include "endpoint_case_support.h"
#include "i18n/i18n.h"

namespace ravik::net {
namespace endpoints_reports_test {

using testing::dropped;
using testing::EndpointCase;
using testing::kEndpointToken;
using testing::run_with_reply;
using testing::uuid;

const std::string kServer = "5b0c8d3e-2f41-4a6b-9c7d-8e9f0a1b2c3d";
const std::string kConversation = "0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50";
const std::string kAuthor = "a1b2c3d4-e5f6-4789-8abc-def012345678";

const std::string tok(kEndpointToken);

class ReportEndpoints : public testing::EndpointFixture {};

// The operations return different types; dropped discards the value so that all of them fit the
// same kind of row. The value is the subject of the tests further down.
TEST_F(ReportEndpoints, EachOperationSendsItsMethodPathAndBody) {
  const std::string conv = kConversation;
  const std::vector<EndpointCase> cases = {
      {"report without a reason", [](NodeApi a) {
         // A missing reason is sent as null, not left out. The quotes and the newline in the text
         // must arrive escaped, or the body would stop being valid JSON.
         return dropped(report(a, tok, uuid(kConversation), 77, "buy \"cheap\" pills\n", std::nullopt));
       },
       "POST", "/reports",
       R"({"conversation_id":")" + conv + R"(","message_id":77,"reason":null,"text":"buy \"cheap\" pills\n"})",
       R"({"id":5})"},
      {"report with a reason", [](NodeApi a) {
         // An empty text is sent as "", and the negative message id keeps its sign.
         return dropped(report(a, tok, uuid(kConversation), -3, "", "spam"));
       },
       "POST", "/reports", R"({"conversation_id":")" + conv + R"(","message_id":-3,"reason":"spam","text":""})",
       R"({"id":6})"},
      {"resolve on a server", [](NodeApi a) {
         return dropped(api_post_server_report_resolve(a, tok, uuid(kServer), 12, "deleted"));
       },
       "POST", "/servers/" + kServer + "/reports/12/resolve", R"({"resolution":"deleted"})"},
      {"resolve on the node", [](NodeApi a) {
         // Without a server id the same call goes to /admin/reports instead of
         // /servers/<id>/reports; the body doesn't change. The listing call chooses its path in
         // the same way.
         return dropped(api_post_server_report_resolve(a, tok, std::nullopt, 12, "deleted"));
       },
       "POST", "/admin/reports/12/resolve", R"({"resolution":"deleted"})"},
      {"resolve a negative id", [](NodeApi a) {
         return dropped(api_post_server_report_resolve(a, tok, uuid(kServer), -40, "dismissed"));
       },
       "POST", "/servers/" + kServer + "/reports/-40/resolve", R"({"resolution":"dismissed"})"},
      {"server reports", [](NodeApi a) { return dropped(api_get_server_reports(a, tok, uuid(kServer))); }, "GET",
       "/servers/" + kServer + "/reports", std::nullopt, "[]"},
      {"node reports", [](NodeApi a) { return dropped(api_get_server_reports(a, tok, std::nullopt)); }, "GET",
       "/admin/reports", std::nullopt, "[]"},
  };
  testing::expect_requests(server, cases);
}

TEST_F(ReportEndpoints, TheReportIdMustBeASigned64BitInteger) {
  auto api = node_api_base(server.url());
  struct Case {
    std::string body;
    std::optional<std::int64_t> want;  // none: "core-report-1"
  };
  // Both ends of the 64-bit range are accepted and one step above the top is not. 2.0 is refused
  // although its value is whole, and so is "42" as a string: the id must be written as a JSON
  // integer.
  const Case cases[] = {
      {R"({"id":0})", 0},
      {R"({"id":42,"status":"open"})", 42},
      {R"({"id":-9223372036854775808})", INT64_MIN},
      {R"({"id":9223372036854775807})", INT64_MAX},
      {R"({"id":9223372036854775808})", std::nullopt},
      {R"({"id":18446744073709551616})", std::nullopt},
      {R"({"id":1.5})", std::nullopt},
      {R"({"id":2.0})", std::nullopt},
      {R"({"id":"42"})", std::nullopt},
      {R"({"id":null})", std::nullopt},
      {R"({"report_id":42})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([42])", std::nullopt},
      {R"(42)", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each round gives the same path a new body, so the test depends on the latest reply being the
    // one served.
    auto r = run_with_reply(server, "POST", "/reports", c.body,
                            report(api, tok, uuid(kConversation), 1, "text", std::nullopt));
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.body << " " << r.error().chain_text();
      EXPECT_EQ(*r, *c.want) << c.body;
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error().text(), "the node did not return a report id") << c.body;
      // The node did answer, so this must not look like an HTTP failure to code that checks for
      // one.
      EXPECT_EQ(wire::as_http_error(r.error()), nullptr) << c.body;
    }
  }
  EXPECT_EQ(report_missing_id_error().text(), "the node did not return a report id");

  // A body that is not JSON at all is a decoding fault, not a missing id.
  for (const std::string body : {"", "id=5", "{\"id\":5"}) {
    auto r = run_with_reply(server, "POST", "/reports", body, report(api, tok, uuid(kConversation), 1, "t", std::nullopt));
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_EQ(r.error().text(), wire::kDecodeBodyError) << body;
  }
}

TEST_F(ReportEndpoints, ReportListsReadWholeInReplyOrder) {
  auto api = node_api_base(server.url());
  const std::string path = "/servers/" + kServer + "/reports";
  // The first record fills every field and adds an unknown "resolved"; the second uses null
  // wherever that is allowed and leaves out reason altogether.
  const std::string body = R"([
    {"id":9,"conversation_id":")" + kConversation + R"(","channel_name":"general","message_id":300,
     "reporter_username":"ann","author_id":")" + kAuthor + R"(","author_username":"eve","text":"rude words",
     "reason":"abuse","created_at":"2026-12-01T10:00:00Z","resolved":false},
    {"id":-2,"conversation_id":")" + kConversation + R"(","channel_name":null,"message_id":-1,
     "reporter_username":null,"author_id":null,"author_username":null,"text":"","created_at":"2026-12-02T10:00:00Z"}
  ])";
  auto got = run_with_reply(server, "GET", path, body, api_get_server_reports(api, tok, uuid(kServer)));
  ASSERT_TRUE(got.has_value()) << got.error().chain_text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], (wire::Report{9, uuid(kConversation), "general", 300, "ann", uuid(kAuthor), "eve", "rude words",
                                     "abuse", "2026-12-01T10:00:00Z"}));
  // Null and absent both become nullopt, but the empty text stays an empty string. The ids -2 and
  // -1 are ordinary values, not markers.
  EXPECT_EQ((*got)[1], (wire::Report{-2, uuid(kConversation), std::nullopt, -1, std::nullopt, std::nullopt,
                                     std::nullopt, "", std::nullopt, "2026-12-02T10:00:00Z"}));

  auto empty = run_with_reply(server, "GET", "/admin/reports", "[]", api_get_server_reports(api, tok, std::nullopt));
  ASSERT_TRUE(empty.has_value()) << empty.error().chain_text();
  EXPECT_TRUE(empty->empty());

  // channel_name, the reporter and the author are missing as well, which is allowed; the missing
  // text is what makes this record fail, and the whole list with it.
  const std::string without_text = R"([{"id":1,"conversation_id":")" + kConversation +
                                   R"(","message_id":2,"created_at":"t"}])";
  auto bad = run_with_reply(server, "GET", path, without_text, api_get_server_reports(api, tok, uuid(kServer)));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), wire::kDecodeBodyError);
}

}  // namespace endpoints_reports_test
}  // namespace ravik::net
