/*
 * Checks the blob calls: creating a blob, sending its parts, asking how many parts arrived,
 * completing, confirming receipt, deleting and reading byte ranges. Single requests go through the
 * run_cases table. The other tests install their own handlers, among them a small node that stores
 * parts under a mutex, accepts them in index order and serves ranges from what it stored. The last
 * two tests cover limits: how much of an oversized range reply is read, and which calls the
 * client's total timeout applies to.
 */
#include "core/net/endpoints_blobs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>

#include "endpoint_cases.h"
#include "net_test_support.h"

namespace ravik::net {
namespace endpoints_blobs_test {

using namespace std::chrono_literals;
using ep_test::BodyKind;
using ep_test::EndpointCase;
using ep_test::http_status_of;
using ep_test::run_net;
using ep_test::tok;
using ep_test::uuid;
using testnode::Reply;

// This id is repeated in kBase and in the creation reply, and the other ids in the expected JSON
// bodies, so they have to be changed together.
constexpr std::string_view kBlob = "0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50";
constexpr std::string_view kConv = "5d2c9a7e-3f41-4b8a-9c6d-1e2f3a4b5c6d";
constexpr std::string_view kDevice = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
constexpr std::string_view kPeer = "11111111-2222-4333-8444-555555555555";
const std::string kBase = "/blobs/0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50";

using testing::text_of;

class BlobEndpoints : public ep_test::EndpointTest {};

// The table follows a blob from creation to deletion, with the refusals a sender has to tell apart
// along the way.
TEST_F(BlobEndpoints, CreationPartsStatusCompletionAndCleanUp) {
  const std::string created = R"({"id":"0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50"})";
  std::vector<EndpointCase> cases = {
      {"empty file for a conversation", "POST", "/blobs", BodyKind::kJson,
       R"({"conversation_id":"5d2c9a7e-3f41-4b8a-9c6d-1e2f3a4b5c6d","device_id":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d",)"
       R"("size":16})",
       Reply{.status = 201, .body = created},
       [](const NodeApi& a) {
         // The size sent is not the plain size: 16 bytes are added for each chunk, and an empty
         // file still counts as one chunk, so 0 becomes 16.
         auto r = run_net(api_post_blobs(a, tok(), uuid(kDevice), BlobForConversation{uuid(kConv)}, 0));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         EXPECT_EQ(*r, uuid(kBlob));
       }},
      {"two-chunk copy for another device", "POST", "/blobs", BodyKind::kJson,
       R"({"device_id":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d","for_device_id":"11111111-2222-4333-8444-555555555555",)"
       R"("size":1048609})",
       Reply{.status = 201, .body = created},
       [](const NodeApi& a) {
         // A full chunk is 1,048,576 bytes, so 1,048,577 needs two chunks and goes out as
         // 1,048,577 + 2 * 16 = 1,048,609. BlobForDevice puts for_device_id in the place of
         // conversation_id.
         auto r = run_net(api_post_blobs(a, tok(), uuid(kDevice), BlobForDevice{uuid(kPeer)}, 1'048'577));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
       }},
      {"too large", "POST", "/blobs", BodyKind::kJson,
       R"({"conversation_id":"5d2c9a7e-3f41-4b8a-9c6d-1e2f3a4b5c6d","device_id":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d",)"
       R"("size":20000320})",
       Reply{.status = 413, .body = R"({"code":"file_too_large"})"},
       [](const NodeApi& a) {
         // 20,000,000 bytes fill 19 chunks and part of a 20th, hence 20,000,000 + 20 * 16 =
         // 20,000,320. The size is not checked before sending; the refusal is the node's 413.
         auto r = run_net(api_post_blobs(a, tok(), uuid(kDevice), BlobForConversation{uuid(kConv)}, 20'000'000));
         ASSERT_FALSE(r.has_value());
         // Guards the dereference below. The HttpError keeps the reply's body, so a caller can
         // find the node's code in it.
         ASSERT_NE(wire::as_http_error(r.error()), nullptr);
         EXPECT_NE(wire::as_http_error(r.error())->body.find("file_too_large"), std::string::npos);
       }},
      {"part as raw bytes", "PUT", kBase + "/parts/1", BodyKind::kRaw, std::string("\x00\x01\xff", 3),
       Reply{.status = 204},
       [](const NodeApi& a) {
         // The expected body is built with an explicit length of 3, because its first byte is zero
         // and would end a C string at once. kRaw also demands that no content type is sent.
         EXPECT_TRUE(run_net(api_put_blob_part(a, tok(), uuid(kBlob), 1, Bytes{0, 1, 0xff})).has_value());
       }},
      {"part out of order is not permanent", "PUT", kBase + "/parts/4", BodyKind::kRaw, "x",
       Reply{.status = 409, .body = R"({"code":"blob_part_order"})"},
       [](const NodeApi& a) {
         auto r = run_net(api_put_blob_part(a, tok(), uuid(kBlob), 4, to_bytes("x")));
         ASSERT_FALSE(r.has_value());
         EXPECT_EQ(http_status_of(r.error()), 409);
         // A 409 for order can be put right by sending the part the node expects, so it must not
         // count as permanent.
         EXPECT_FALSE(wire::is_permanent_blob_error(r.error()));
       }},
      {"part too large is permanent", "PUT", kBase + "/parts/0", BodyKind::kRaw, "x", Reply{.status = 413},
       [](const NodeApi& a) {
         auto r = run_net(api_put_blob_part(a, tok(), uuid(kBlob), 0, to_bytes("x")));
         ASSERT_FALSE(r.has_value());
         // The same part will not get smaller on another try, so a 413 is permanent, even with no
         // code in the body.
         EXPECT_TRUE(wire::is_permanent_blob_error(r.error()));
       }},
      {"complete, no body", "POST", kBase + "/complete", BodyKind::kNone, "", Reply{.status = 204},
       [](const NodeApi& a) { EXPECT_TRUE(run_net(api_post_blob_complete(a, tok(), uuid(kBlob))).has_value()); }},
      {"received", "POST", kBase + "/received", BodyKind::kJson,
       R"({"device_id":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d"})", Reply{.status = 204},
       [](const NodeApi& a) {
         // The body names the receiving device; the blob is named by the path alone.
         EXPECT_TRUE(run_net(api_post_blob_received(a, tok(), uuid(kBlob), uuid(kDevice))).has_value());
       }},
      {"delete", "DELETE", kBase, BodyKind::kNone, "", Reply{.status = 204},
       [](const NodeApi& a) { EXPECT_TRUE(run_net(api_delete_blob(a, tok(), uuid(kBlob))).has_value()); }},
      {"delete of a gone blob", "DELETE", kBase, BodyKind::kNone, "", Reply{.status = 404},
       [](const NodeApi& a) {
         auto r = run_net(api_delete_blob(a, tok(), uuid(kBlob)));
         ASSERT_FALSE(r.has_value());
         // The operation does not turn a 404 into success; whether a blob that is already gone
         // matters is left to the caller.
         EXPECT_EQ(http_status_of(r.error()), 404);
       }},
      {"range of a gone blob", "GET", kBase, BodyKind::kNone, "", Reply{.status = 404, .body = "{}"},
       [](const NodeApi& a) {
         // The table compares no range header; the parts test below does that.
         auto r = run_net(api_get_blob(a, tok(), uuid(kBlob), 0, 15));
         ASSERT_FALSE(r.has_value());
         EXPECT_EQ(http_status_of(r.error()), 404);
       }},
  };
  run_cases(cases);
}

// The count decides where an upload goes on, so a reply that does not state it clearly must be an
// error and not zero.
TEST_F(BlobEndpoints, ReceivedPartsMustBeANonNegativeInteger) {
  const std::string unknown = "the node did not say how many parts were received";
  struct Case {
    std::string reply;
    std::optional<std::uint64_t> want;
  };
  // Unknown keys such as `x` are ignored. Nothing is converted: -1, 2.5, the text \"3\" and null
  // are all refused, as is an array in place of the object.
  const Case cases[] = {
      {R"({"received_parts":3})", 3},
      {R"({"received_parts":0,"x":null})", 0},
      {R"({"received_parts":12})", 12},
      {R"({})", std::nullopt},
      {R"({"received_parts":-1})", std::nullopt},
      {R"({"received_parts":2.5})", std::nullopt},
      {R"({"received_parts":"3"})", std::nullopt},
      {R"({"received_parts":null})", std::nullopt},
      {R"([3])", std::nullopt},
  };
  for (const auto& c : cases) {
    // Registers the path again in every round, so the newest handler has to be the one that
    // answers. The body is copied into the handler.
    server.on("GET", "/v1" + kBase + "/status", [body = c.reply](const testnode::Request&) { return Reply{.body = body}; });
    auto r = run_net(blob_received_parts(api, tok(), uuid(kBlob)));
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.reply << ": " << r.error().chain_text();
      EXPECT_EQ(*r, *c.want) << c.reply;
    } else {
      ASSERT_FALSE(r.has_value()) << c.reply;
      EXPECT_EQ(r.error().text(), unknown) << c.reply;
    }
  }
  server.on("GET", "/v1" + kBase + "/status", [](const testnode::Request&) { return Reply{.status = 500}; });
  auto failed = run_net(blob_received_parts(api, tok(), uuid(kBlob)));
  ASSERT_FALSE(failed.has_value());
  // A failing status keeps its HttpError and is not covered up by the message about missing parts.
  EXPECT_EQ(http_status_of(failed.error()), 500);
  // Goes over the requests of all rounds, the failed one included.
  for (const auto& r : server.requests()) EXPECT_EQ(r.header("authorization"), "Bearer tok-1");
}

// A node that keeps the parts in the order of their index and answers ranges with exactly the
// bytes asked for.
TEST_F(BlobEndpoints, PartsGoInOrderAndRangesReturnExactlyTheAskedBytes) {
  // The handlers below share these variables by reference, and each takes the lock first, so
  // checking the index, storing the bytes and counting happen as one step.
  std::mutex mutex;
  std::string stored;
  std::uint64_t next_index = 0;
  const std::string parts[] = {"first-part|", "second|", "third and last"};
  for (std::uint64_t i = 0; i < 3; ++i) {
    // `i` is captured by value because the loop variable is gone by the time a request arrives;
    // the rest is captured by reference.
    server.on("PUT", "/v1" + kBase + "/parts/" + std::to_string(i), [&, i](const testnode::Request& r) {
      std::lock_guard lock(mutex);
      // Refuses a part that is ahead of its turn and also one that was already stored, so no bytes
      // are added twice.
      if (i != next_index) return Reply{.status = 409, .body = R"({"code":"blob_part_order"})"};
      stored += r.body;
      ++next_index;
      return Reply{.status = 204};
    });
  }
  server.on("GET", "/v1" + kBase + "/status", [&](const testnode::Request&) {
    std::lock_guard lock(mutex);
    // Parts are counted from 0, so the number received is also the index of the next part.
    return Reply{.body = R"({"received_parts":)" + std::to_string(next_index) + "}"};
  });
  server.on("GET", "/v1" + kBase, [&](const testnode::Request& r) {
    std::lock_guard lock(mutex);
    auto range = r.header("range").value_or("");
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    // A missing header becomes an empty text, which does not scan, and so gives 416. `last` must
    // lie inside the stored bytes, which refuses any range while nothing is stored, and `first >
    // last` is ruled out so that the length below cannot wrap around.
    if (std::sscanf(range.c_str(), "bytes=%lu-%lu", &first, &last) != 2 || last >= stored.size() || first > last) {
      return Reply{.status = 416};
    }
    // Both ends of a range are inclusive, hence the + 1: bytes 11 to 17 are 17 - 11 + 1 = 7 bytes.
    return Reply{.status = 206, .body = stored.substr(first, last - first + 1)};
  });

  // A part ahead of its turn is refused, and the status names the part the node expects.
  auto early = run_net(api_put_blob_part(api, tok(), uuid(kBlob), 1, to_bytes(parts[1])));
  ASSERT_FALSE(early.has_value());
  EXPECT_FALSE(wire::is_permanent_blob_error(early.error()));
  auto expected = run_net(blob_received_parts(api, tok(), uuid(kBlob)));
  ASSERT_TRUE(expected.has_value()) << expected.error().chain_text();
  // The refused part left no trace: the node still waits for part 0.
  EXPECT_EQ(*expected, 0u);

  // Part 1 is sent again here and is accepted now that part 0 has gone before it.
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto put = run_net(api_put_blob_part(api, tok(), uuid(kBlob), i, to_bytes(parts[i])));
    ASSERT_TRUE(put.has_value()) << i << ": " << put.error().chain_text();
  }
  auto count = run_net(blob_received_parts(api, tok(), uuid(kBlob)));
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 3u);
  const std::string whole = parts[0] + parts[1] + parts[2];

  struct Case {
    std::uint64_t first;
    std::uint64_t last;
  };
  // The parts are 11, 7 and 14 bytes long, 32 together. The ranges are the first byte, exactly
  // part 0, exactly part 1, a stretch from 5 to 31 across all three parts, and the last byte
  // alone.
  const Case ranges[] = {{0, 0}, {0, 10}, {11, 17}, {5, whole.size() - 1}, {whole.size() - 1, whole.size() - 1}};
  for (const auto& c : ranges) {
    const std::size_t before = server.requests().size();
    auto got = run_net(api_get_blob(api, tok(), uuid(kBlob), c.first, c.last));
    ASSERT_TRUE(got.has_value()) << c.first << "-" << c.last << ": " << got.error().chain_text();
    EXPECT_EQ(text_of(*got), whole.substr(c.first, c.last - c.first + 1));
    auto seen = server.requests();
    // One range costs one request; this also makes sure that seen.back() is the request just sent.
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().header("range"), "bytes=" + std::to_string(c.first) + "-" + std::to_string(c.last));
    EXPECT_EQ(seen.back().header("authorization"), "Bearer tok-1");
  }
  // whole.size() is 32, one past the last valid index 31. The node refuses it, and the call
  // reports the 416 instead of returning the shorter data.
  auto beyond = run_net(api_get_blob(api, tok(), uuid(kBlob), 0, whole.size()));
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(http_status_of(beyond.error()), 416);
}

TEST_F(BlobEndpoints, ARangeReplyIsReadNoFurtherThanOneBytePastTheRange) {
  // A node that ignores the range and sends far more than was asked.
  const std::string blob(4 << 20, 'b');
  // The reply is 4 MiB with status 200 instead of 206, and the call accepts it all the same.
  server.on("GET", "/v1" + kBase, [&](const testnode::Request&) { return Reply{.body = blob}; });
  auto got = run_net(api_get_blob(api, tok(), uuid(kBlob), 0, 99));
  ASSERT_TRUE(got.has_value()) << got.error().chain_text();
  // Bytes 0 to 99 are 100 bytes. The one extra byte is what shows that the reply was too long; a
  // cut at exactly 100 would look like a correct answer.
  EXPECT_EQ(got->size(), 101u);  // so the caller's length check refuses it
}

// All three handlers hold back their reply head for 400 ms while the client's total timeout is 150
// ms, so a call succeeds only if it does not go by that timeout.
TEST_F(BlobEndpoints, PartsTakeTheUploadTimeOutDownloadsTheirBudget) {
  // Starts from the node client's usual options, so that the total timeout is the one thing that
  // differs.
  auto options = node_client_options();
  options.total_timeout = 150ms;
  auto client = HttpClient::create(options);
  ASSERT_TRUE(client.has_value());
  // The client is moved into the api here and must not be used through `client` afterwards.
  auto slow_api = node_api_base(server.url(), std::move(*client));
  server.on("PUT", "/v1" + kBase + "/parts/0",
            [](const testnode::Request&) { return Reply{.status = 204, .head_delay = 400ms}; });
  server.on("GET", "/v1" + kBase, [](const testnode::Request&) { return Reply{.body = "ab", .head_delay = 400ms}; });
  server.on("POST", "/v1" + kBase + "/complete",
            [](const testnode::Request&) { return Reply{.status = 204, .head_delay = 400ms}; });

  // 1,048,592 bytes are one full chunk of 1,048,576 plus its 16 added bytes.
  auto part = run_net(api_put_blob_part(slow_api, tok(), uuid(kBlob), 0, Bytes(1'048'592)));
  EXPECT_TRUE(part.has_value()) << part.error().chain_text();
  // Bytes 0 to 1 match the two bytes of the reply, so the length plays no part in the result.
  auto range = run_net(api_get_blob(slow_api, tok(), uuid(kBlob), 0, 1));
  EXPECT_TRUE(range.has_value()) << range.error().chain_text();
  auto complete = run_net(api_post_blob_complete(slow_api, tok(), uuid(kBlob)));
  // The counter-check: an ordinary call on the same client does run out of time, which proves that
  // the 150 ms are in force for the two calls above.
  ASSERT_FALSE(complete.has_value());
  // No status arrived before the time ran out, so the failure is a TransportError and not an
  // HttpError.
  EXPECT_TRUE(complete.error().is<TransportError>()) << complete.error().chain_text();
}

}  // namespace endpoints_blobs_test
}  // namespace ravik::net
