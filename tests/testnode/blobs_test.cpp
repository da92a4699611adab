// Blobs on the test node: parts strictly in order, limits at creation, ranged reads by members
// only, received marks that let the node drop a blob, and the switches that cut a transfer.
#include <gtest/gtest.h>

#include "testnode/node_blobs.h"
#include "testnode/node_test_client.h"

namespace ravik::testnode {
namespace blobs_test {

using testing::Answer;
using testing::json;
using testing::NodeClient;
using testing::User;

// The size of a full part: 1048576 + 16 = 1048592 bytes. Every part but the last has exactly this
// size, so part i starts at byte i * kSealed.
constexpr std::uint64_t kSealed = (std::uint64_t{1} << 20) + 16;

// Blob requests: raw bodies, a Range header when asked, and the "code" of the reply.
class BlobClient {
 public:
  // Only a reference is kept, so the NodeClient has to outlive this object. The fixture ensures
  // that by declaring client_ before raw_.
  explicit BlobClient(NodeClient& client) : client_(client) {}

  // The Result is handed back as it is, so that a test can expect a connection to break off. Use
  // status() where a missing reply is simply an error.
  Result<net::HttpResponse> send(std::string method, std::string path, const std::string& token,
                                 std::optional<Bytes> body = std::nullopt, std::optional<std::string> range = {}) {
    std::vector<net::HttpHeader> headers;
    if (range) headers.push_back({"Range", *range, false});
    return client_.send_raw(std::move(method), std::move(path), token, std::move(body), std::move(headers));
  }
  // Status and the "code" of a JSON reply.
  std::pair<int, std::string> status(std::string method, std::string path, const std::string& token,
                                     std::optional<Bytes> body = std::nullopt) {
    auto r = send(std::move(method), std::move(path), token, std::move(body));
    if (!r) throw std::runtime_error(r.error().text());
    // Parsing runs with exceptions off, because a successful download returns raw bytes. Whatever
    // is not a JSON object with a "code" gives an empty string.
    json j = json::parse(as_text(r->body), nullptr, false);
    std::string code = j.is_object() && j.contains("code") ? j["code"].get<std::string>() : "";
    return {r->status, code};
  }

 private:
  NodeClient& client_;
};

// Values step by 7 and wrap at 256, so seed 3 gives 3, 10, 17 and so on. Part 1 starts at byte
// 1048592, which is 16 past a multiple of 256, so it begins with 115 instead of 3 and a mixed-up
// offset shows.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return b;
}

class TestNodeBlobs : public ::testing::Test {
 protected:
  // Alice creates the conversation with bob as its other member. Carol has an account but stays
  // outside, for the checks on strangers.
  void SetUp() override {
    alice_ = testing::make_user(client_, "alice");
    bob_ = testing::make_user(client_, "bob");
    carol_ = testing::make_user(client_, "carol");
    conv_ = testing::random_uuid();
    json c = json::object();
    c["conversation_id"] = conv_;
    c["member_usernames"] = json::array({"bob"});
    c["voice_encrypted"] = false;
    ASSERT_EQ(client_.call("POST", "/conversations", c, alice_.token).status, 200);
  }
  // The size covers the whole blob as sealed, not one part. The device is the caller's own, and
  // without an explicit conversation the shared one is used.
  Answer create(const User& who, std::uint64_t size, std::optional<std::string> conv = {}) {
    json body = json::object();
    body["conversation_id"] = conv.value_or(conv_);
    body["device_id"] = who.device_id;
    body["size"] = size;
    return client_.call("POST", "/blobs", body, who.token);
  }
  // A blob of `size` sealed bytes (the pattern), all parts sent and completed.
  std::string full_blob(std::uint64_t size) {
    // EXPECT is used since the ASSERT macros return without a value and so do not compile in a
    // function that returns a string.
    Answer a = create(alice_, size);
    EXPECT_EQ(a.status, 201);
    const std::string id = a.body["id"].get<std::string>();
    const Bytes data = pattern(static_cast<std::size_t>(size), 3);
    // The loop stops once a part would start at or past the end. For 2 * kSealed it sends parts 0
    // and 1 and no empty third one; min() shortens a last part that is not full.
    for (std::uint64_t i = 0; i * kSealed < size; ++i) {
      const auto from = static_cast<std::ptrdiff_t>(i * kSealed);
      const auto to = static_cast<std::ptrdiff_t>(std::min(size, (i + 1) * kSealed));
      EXPECT_EQ(raw_.status("PUT", part(id, i), alice_.token, Bytes(data.begin() + from, data.begin() + to)).first, 200);
    }
    EXPECT_EQ(raw_.status("POST", "/blobs/" + id + "/complete", alice_.token).first, 200);
    return id;
  }
  static std::string part(const std::string& id, std::uint64_t i) { return "/blobs/" + id + "/parts/" + std::to_string(i); }

  TestNode node_;
  NodeClient client_{node_};
  // Members are built in this order, each on top of the one before: node, client, raw client.
  BlobClient raw_{client_};
  User alice_, bob_, carol_;
  std::string conv_;
};

TEST_F(TestNodeBlobs, PartsComeStrictlyInOrderAndOnlyACompleteBlobIsRead) {
  const std::uint64_t size = 2 * kSealed + 20;  // two full parts and one of 20 sealed bytes
  Answer created = create(alice_, size);
  ASSERT_EQ(created.status, 201);
  const std::string id = created.body["id"].get<std::string>();
  const Bytes data = pattern(static_cast<std::size_t>(size), 9);
  // Cuts part i out of the data as full_blob does: pieces 0 and 1 are full, and piece 2 holds the
  // last 20 bytes.
  auto piece = [&](std::uint64_t i) {
    const auto from = static_cast<std::ptrdiff_t>(i * kSealed);
    const auto to = static_cast<std::ptrdiff_t>(std::min(size, (i + 1) * kSealed));
    return Bytes(data.begin() + from, data.begin() + to);
  };
  using Status = std::pair<int, std::string>;
  // The refusals come first, while nothing is stored. Part 1 is ahead of its turn, 20 bytes are
  // too few for part 0, and index 3 lies past the last index, 2.
  EXPECT_EQ(raw_.status("PUT", part(id, 1), alice_.token, piece(1)), (Status{409, "blob_part_order"}));
  EXPECT_EQ(raw_.status("PUT", part(id, 0), alice_.token, piece(2)), (Status{400, "bad_part_size"}));
  EXPECT_EQ(raw_.status("PUT", part(id, 3), alice_.token, piece(2)), (Status{400, "bad_part"}));
  // Bob is a member and may read the finished blob, but only its creator may send parts.
  EXPECT_EQ(raw_.status("PUT", part(id, 0), bob_.token, piece(0)), (Status{403, "forbidden"}));
  EXPECT_EQ(raw_.status("PUT", part(id, 0), alice_.token, piece(0)).first, 200);
  EXPECT_EQ(client_.call("GET", "/blobs/" + id + "/status", std::nullopt, alice_.token).body["received_parts"], 1);
  // With one part of three stored, completing is refused, and so is bob's download. A reader can't
  // get a partial blob.
  EXPECT_EQ(raw_.status("POST", "/blobs/" + id + "/complete", alice_.token), (Status{409, "blob_incomplete"}));
  EXPECT_EQ(raw_.status("GET", "/blobs/" + id, bob_.token), (Status{409, "blob_incomplete"}));
  EXPECT_EQ(raw_.status("PUT", part(id, 1), alice_.token, piece(1)).first, 200);
  EXPECT_EQ(raw_.status("PUT", part(id, 1), alice_.token, piece(1)).first, 200);  // a repeat is taken
  EXPECT_EQ(raw_.status("PUT", part(id, 2), alice_.token, piece(2)).first, 200);
  // Four accepted PUTs give a count of 3, so the repeated part 1 was not counted twice.
  EXPECT_EQ(client_.call("GET", "/blobs/" + id + "/status", std::nullopt, alice_.token).body["received_parts"], 3);
  EXPECT_EQ(client_.call("GET", "/blobs/" + id + "/status", std::nullopt, bob_.token).status, 403);
  EXPECT_EQ(raw_.status("POST", "/blobs/" + id + "/complete", alice_.token).first, 200);
  // Compares the node's own copy with what was sent, before any ranged read relies on it.
  EXPECT_EQ(blob_of(node_, id)->data, data);

  struct Case {
    std::optional<std::string> range;
    int status;
    std::uint64_t first, last;
  };
  // Both ends of a range are inclusive. An end past the blob is clipped to size - 1, and a missing
  // end means the same. A start at size, or one after the end, gets 416.
  const Case cases[] = {
      {"bytes=5-9", 206, 5, 9},
      {"bytes=" + std::to_string(kSealed) + "-" + std::to_string(size + 100), 206, kSealed, size - 1},
      {"bytes=" + std::to_string(2 * kSealed) + "-", 206, 2 * kSealed, size - 1},
      {std::nullopt, 200, 0, size - 1},
      {"bytes=" + std::to_string(size) + "-" + std::to_string(size + 1), 416, 0, 0},
      {"bytes=9-5", 416, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range.value_or("no range"));
    auto r = raw_.send("GET", "/blobs/" + id, bob_.token, std::nullopt, c.range);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->status, c.status);
    // A refused range has no blob bytes to compare, and the zeros in those rows are never read.
    if (c.status == 416) continue;
    // The iterator end is exclusive while last is inclusive, hence the + 1: "bytes=5-9" yields
    // five bytes.
    EXPECT_EQ(r->body, Bytes(data.begin() + static_cast<std::ptrdiff_t>(c.first),
                             data.begin() + static_cast<std::ptrdiff_t>(c.last + 1)));
  }
  EXPECT_EQ(raw_.status("GET", "/blobs/" + id, carol_.token), (Status{403, "forbidden"}));
  EXPECT_EQ(raw_.status("GET", "/blobs/" + testing::random_uuid(), bob_.token).first, 404);
}

TEST_F(TestNodeBlobs, CreationIsRefusedPastTheSizeLimitTheQuotaAndForStrangers) {
  // One blob may have up to 3 * kSealed bytes, and the quota is 4 * kSealed.
  set_blob_limits(node_, 3 * kSealed, 4 * kSealed);
  struct Case {
    const char* what;
    std::uint64_t size;
    bool other_conversation;
    int status;
    std::string code;
  };
  // The rows run in order and build on each other. The third reserves 3 * kSealed at creation,
  // before any part is sent, so 2 * kSealed more would make 5 against a quota of 4. The second is
  // refused because 5 bytes would be left over for a last part.
  const Case cases[] = {
      {"too large", 3 * kSealed + 17, false, 413, "file_too_large"},
      {"no sealed file has this size", kSealed + 5, false, 400, "bad_size"},
      {"under the quota", 3 * kSealed, false, 201, ""},
      {"past the quota", 2 * kSealed, false, 507, "blob_quota"},
      {"not a member", 16, true, 403, "not_member"},
  };
  json other = json::object();
  const std::string carols = testing::random_uuid();
  other["conversation_id"] = carols;
  // Carol is alone in this conversation, which makes alice a stranger to it. Her 16 bytes would
  // fit size limit and quota, so membership decides.
  other["member_usernames"] = json::array();
  other["voice_encrypted"] = false;
  ASSERT_EQ(client_.call("POST", "/conversations", other, carol_.token).status, 200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = create(alice_, c.size, c.other_conversation ? std::optional<std::string>(carols) : std::nullopt);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.code(), c.code);
  }
  // Another account's device is not one of alice's.
  json body = json::object();
  body["conversation_id"] = conv_;
  // The body is built by hand because create() fills in the caller's own device.
  body["device_id"] = bob_.device_id;
  body["size"] = 16;
  EXPECT_EQ(client_.call("POST", "/blobs", body, alice_.token).code(), "unknown_device");
}

TEST_F(TestNodeBlobs, TheLastReceivedMarkDropsTheBlobAndFreesTheQuota) {
  // The quota is exactly the size of the blob made next, so even 16 more bytes are refused while
  // it exists.
  set_blob_limits(node_, kDefaultMaxBlobSize, 2 * kSealed);
  const std::string id = full_blob(2 * kSealed);
  EXPECT_EQ(create(alice_, 16).code(), "blob_quota");
  json mark = json::object();
  mark["device_id"] = alice_.device_id;
  // Bob may mark the blob but not for alice's device. Carol names a real device of bob's, yet is
  // refused as an outsider.
  EXPECT_EQ(client_.call("POST", "/blobs/" + id + "/received", mark, bob_.token).code(), "unknown_device");
  mark["device_id"] = bob_.device_id;
  EXPECT_EQ(client_.call("POST", "/blobs/" + id + "/received", mark, carol_.token).status, 403);
  EXPECT_EQ(client_.call("POST", "/blobs/" + id + "/received", mark, bob_.token).status, 200);
  // Bob is the only member besides the sender, so his one mark is the last. The mark stays
  // recorded although the blob itself is gone.
  EXPECT_EQ(blob_received_marks(node_), (std::vector<std::pair<std::string, std::string>>{{id, bob_.device_id}}));
  EXPECT_FALSE(blob_of(node_, id).has_value());
  EXPECT_EQ(raw_.status("GET", "/blobs/" + id, bob_.token).first, 404);
  // The same request got "blob_quota" above. It succeeds now because dropping the blob gave its
  // bytes back.
  EXPECT_EQ(create(alice_, 16).status, 201);
}

TEST_F(TestNodeBlobs, TheCutSwitchesEndAConnectionAtTheChosenByte) {
  const std::string id = full_blob(3 * kSealed);
  // Size and seed must match what full_blob uploads, or the comparison of the downloaded range
  // below fails.
  const Bytes data = pattern(static_cast<std::size_t>(3 * kSealed), 3);

  // A range holding the byte breaks off there; the next one is whole.
  drop_download_at(node_, 2 * kSealed + 1000);
  const std::string range = "bytes=" + std::to_string(kSealed) + "-" + std::to_string(3 * kSealed - 1);
  auto cut = raw_.send("GET", "/blobs/" + id, bob_.token, std::nullopt, range);
  EXPECT_FALSE(cut.has_value());
  // The identical request now succeeds, so a download cut is spent after one use.
  auto whole = raw_.send("GET", "/blobs/" + id, bob_.token, std::nullopt, range);
  ASSERT_TRUE(whole.has_value()) << whole.error().text();
  EXPECT_EQ(whole->body, Bytes(data.begin() + static_cast<std::ptrdiff_t>(kSealed), data.end()));

  // Trickled, the reply still carries every byte.
  set_blob_trickle(node_, 100000, std::chrono::milliseconds(1));
  auto slow = raw_.send("GET", "/blobs/" + id, bob_.token, std::nullopt, range);
  ASSERT_TRUE(slow.has_value()) << slow.error().text();
  EXPECT_EQ(slow->body, whole->body);

  // An upload whose part holds the byte loses its connection there; the part is not stored.
  Answer created = create(alice_, 2 * kSealed);
  const std::string up = created.body["id"].get<std::string>();
  ASSERT_EQ(raw_.status("PUT", part(up, 0), alice_.token, pattern(kSealed, 1)).first, 200);
  // Again a position in the whole blob: part 1 starts at kSealed, so the connection ends 4321
  // bytes into its body.
  drop_upload_at(node_, kSealed + 4321);
  auto dropped = raw_.send("PUT", "/blobs/" + up + "/parts/1", alice_.token, pattern(kSealed, 2));
  EXPECT_FALSE(dropped.has_value());
  // Only part 0 counts. A part that arrived incomplete must not advance the blob, or the sender
  // would skip the missing bytes.
  EXPECT_EQ(blob_of(node_, up)->received_parts, 1u);
  std::optional<std::size_t> kept;
  for (const auto& r : node_.requests()) {
    // The log holds paths with their "/v1" prefix. The first match is the cut upload, and its
    // recorded body holds just the 4321 bytes that arrived.
    if (!kept && r.path == "/v1/blobs/" + up + "/parts/1") kept = r.body.size();
  }
  EXPECT_EQ(kept, 4321u);
  // Unlike the download cut, this one is not spent after one use: sending the part again fails
  // too.
  EXPECT_FALSE(raw_.send("PUT", "/blobs/" + up + "/parts/1", alice_.token, pattern(kSealed, 2)).has_value());
  // Asking where the blob stands ends the cuts.
  EXPECT_EQ(client_.call("GET", "/blobs/" + up + "/status", std::nullopt, alice_.token).body["received_parts"], 1);
  EXPECT_EQ(raw_.status("PUT", part(up, 1), alice_.token, pattern(kSealed, 2)).first, 200);
  EXPECT_EQ(blob_of(node_, up)->received_parts, 2u);
}

}  // namespace blobs_test
}  // namespace ravik::testnode
