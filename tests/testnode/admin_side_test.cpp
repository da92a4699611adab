// The test node's administration side: what only administrators may do, history-transfer
// requests that stay within one account and reach only the device that asked, and avatars.
#include <gtest/gtest.h>

#include "testnode/node_admin.h"
#include "testnode/node_test_client.h"

namespace ravik::testnode {
namespace admin_side_test {

using testing::Answer;
using testing::b64;
using testing::json;
using testing::NodeClient;
using testing::unb64;

// Each test gets a fresh node with two accounts, alice and bob. The member initializers run before
// SetUp, so both users are already registered when a test body starts.
class TestNodeAdminSide : public ::testing::Test {
 protected:
  // Administration is granted directly on the node, after alice's account has been made. Bob stays
  // an ordinary user, and a failed grant ends the test before its body runs.
  void SetUp() override { ASSERT_TRUE(set_node_admin(node, "alice")); }

  // A raw-body request, as the history blob upload is.
  int send_raw(const std::string& method, const std::string& path, const std::string& token, Bytes body) {
    // A request that brings back no reply at all is thrown, so the returned int is always a real
    // HTTP status and a broken connection cannot pass for a refusal.
    auto reply = client.send_raw(method, path, token, std::move(body));
    if (!reply) throw std::runtime_error(reply.error().text());
    return reply->status;
  }
  // The status and body bytes of a GET.
  std::pair<int, Bytes> get_raw(const std::string& path, const std::string& token) {
    auto reply = client.send_raw("GET", path, token);
    if (!reply) throw std::runtime_error(reply.error().text());
    return {reply->status, reply->body};
  }
  // The device id is passed apart from the user, so a test can sign in as one account and name a
  // device of another. Key and signature are constant filler of 32 and 64 bytes, which the listing
  // is later compared with.
  Answer post_transfer(const testing::User& u, const std::string& device_id) {
    json body = json::object();
    body["device_id"] = device_id;
    body["hpke_pubkey"] = b64(Bytes(32, 7));
    body["signature"] = b64(Bytes(64, 9));
    return client.call("POST", "/history_transfers", body, u.token);
  }

  // Declaration order matters here: the client is built on the node, and both users are made
  // through the client.
  TestNode node;
  NodeClient client{node};
  testing::User alice = testing::make_user(client, "alice");
  testing::User bob = testing::make_user(client, "bob");
};

TEST_F(TestNodeAdminSide, OnlyAdministratorsReachTheAdministration) {
  // This one path answers ordinary users too. Bob gets a plain false rather than the 403 of the
  // paths in the table below.
  EXPECT_EQ(client.call("GET", "/admin/me", std::nullopt, bob.token).body, json({{"is_admin", false}}));
  struct Case {
    const char* method;
    const char* path;
    std::optional<json> body;
    int admin_status;
  };
  // The table is run twice, first as bob and then as alice. Order counts in the second run: bob is
  // disabled before he is enabled, so he ends up enabled.
  const Case cases[] = {
      {"GET", "/admin/stats", std::nullopt, 200},
      {"GET", "/admin/health", std::nullopt, 200},
      {"GET", "/admin/settings", std::nullopt, 200},
      {"PUT", "/admin/settings", json({{"registration_mode", "closed"}}), 204},
      {"GET", "/admin/invites", std::nullopt, 200},
      {"POST", "/admin/invites", json({{"grants_admin", false}, {"max_uses", 1}, {"valid_days", 7}}), 200},
      {"GET", "/admin/users", std::nullopt, 200},
      {"POST", "/admin/users/bob/disable", std::nullopt, 204},
      {"POST", "/admin/users/bob/enable", std::nullopt, 204},
      {"GET", "/admin/reports", std::nullopt, 200},
  };
  // Bob goes first, with exactly the bodies that succeed for alice later, so only his lack of
  // rights can explain the refusals.
  for (const auto& c : cases) {
    Answer refused = client.call(c.method, c.path, c.body, bob.token);
    EXPECT_EQ(refused.status, 403) << c.path;
    EXPECT_EQ(refused.code(), "not_admin") << c.path;
  }
  // The refused PUT asked for "closed", so the mode still being "open" shows that nothing was
  // applied. This must be read before alice's run, which does close registration.
  EXPECT_EQ(registration_mode(node), "open");
  for (const auto& c : cases) EXPECT_EQ(client.call(c.method, c.path, c.body, alice.token).status, c.admin_status) << c.path;
  EXPECT_EQ(registration_mode(node), "closed");

  json health = client.call("GET", "/admin/health", std::nullopt, alice.token).body;
  // Indexing a missing key of a mutable json object gives null, which is not a number, so an
  // absent field fails here just as a wrongly typed one does.
  for (const char* k : {"database_ms", "disk_free_bytes", "disk_total_bytes"}) EXPECT_TRUE(health[k].is_number()) << k;
  EXPECT_TRUE(health["turn"].is_string());
  EXPECT_TRUE(health["warnings"].is_array());
  json stats = client.call("GET", "/admin/stats", std::nullopt, alice.token).body;
  for (const char* k : {"users", "active_users_7d", "servers", "conversations", "messages", "database_bytes", "blobs",
                        "blob_bytes", "media_bytes"}) {
    EXPECT_TRUE(stats[k].is_number()) << k;
  }
  // Only alice and bob were ever registered. The invite made above adds no user, and disabling bob
  // and enabling him again leaves the count at 2.
  EXPECT_EQ(stats["users"], 2);
}

TEST_F(TestNodeAdminSide, MalformedActionsAreRefused) {
  struct Case {
    const char* method;
    std::string path;
    std::optional<json> body;
    int status;
  };
  // The 400 rows cover a value outside the accepted set, a missing setting, zero uses, and a
  // missing grants_admin. The 404 rows name a user, a report and a path that do not exist.
  const Case cases[] = {
      {"PUT", "/admin/settings", json({{"registration_mode", "sometimes"}}), 400},
      {"PUT", "/admin/settings", json::object(), 400},
      {"POST", "/admin/invites", json({{"grants_admin", false}, {"max_uses", 0}, {"valid_days", 7}}), 400},
      {"POST", "/admin/invites", json({{"max_uses", 1}, {"valid_days", 7}}), 400},
      {"POST", "/admin/users/nobody/disable", std::nullopt, 404},
      {"POST", "/admin/reports/1/resolve", json({{"resolution", "dismissed"}}), 404},
      {"GET", "/admin/unknown", std::nullopt, 404},
  };
  // This loop has to run before any report is added, because the row for report 1 counts on there
  // being none. Alice sends every row, so no refusal comes from missing rights.
  for (const auto& c : cases) EXPECT_EQ(client.call(c.method, c.path, c.body, alice.token).status, c.status) << c.path;

  const std::string conversation = testing::random_uuid();
  // A conversation id that is not a uuid gives an empty result, and the single listed entry
  // further down shows that nothing was stored for it.
  EXPECT_FALSE(add_direct_report(node, "not a uuid", 1, "bob", std::nullopt, "text", std::nullopt));
  // The report is put straight into the node, so no conversation or message 42 has to exist. The
  // returned id is needed to build the resolve path.
  auto id = add_direct_report(node, conversation, 42, "bob", std::nullopt, "text", std::nullopt);
  ASSERT_TRUE(id);
  const std::string resolve = "/admin/reports/" + std::to_string(*id) + "/resolve";
  // An unknown resolution must leave the report open, which is why the listing that follows still
  // expects one entry.
  EXPECT_EQ(client.call("POST", resolve, json({{"resolution", "maybe"}}), alice.token).status, 400);
  json listed = client.call("GET", "/admin/reports", std::nullopt, alice.token).body;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["conversation_id"], conversation);
  EXPECT_EQ(listed[0]["message_id"], 42);
  // Nobody posted a message 42 in this random conversation, so the listing has no author to name.
  EXPECT_TRUE(listed[0]["author_id"].is_null());
  EXPECT_TRUE(listed[0]["author_username"].is_null());
  EXPECT_FALSE(listed[0].contains("reason"));
  EXPECT_EQ(client.call("POST", resolve, json({{"resolution", "actioned"}}), alice.token).status, 204);
  // A valid resolution takes the report out of the open ones, and the count falls from 1 to 0.
  EXPECT_EQ(open_direct_reports(node), 0u);
}

TEST_F(TestNodeAdminSide, ADisabledAccountIsRefusedUntilEnabledAgain) {
  ASSERT_EQ(client.call("POST", "/admin/users/bob/disable", std::nullopt, alice.token).status, 204);
  // Bob's token was issued before he was disabled, so the account's state is checked on each such
  // request and not just at login.
  Answer refused = client.call("GET", "/conversations/mine", std::nullopt, bob.token);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.code(), "account_disabled");
  Answer login_refusal;
  // The right keys do not help while the account is disabled. The third argument receives the
  // refusing reply, so its status and code can be checked.
  EXPECT_FALSE(client.login("bob", bob.keys, &login_refusal));
  EXPECT_EQ(login_refusal.status, 401);
  EXPECT_EQ(login_refusal.code(), "account_disabled");
  // Whoever cannot sign the challenge learns nothing of it.
  Answer wrong_key;
  // The same disabled account is tried with a foreign key. The answer is "bad_signature" and not
  // "account_disabled", so the signature is judged before the account's state is revealed.
  EXPECT_FALSE(client.login("bob", testing::random_identity(), &wrong_key));
  EXPECT_EQ(wrong_key.code(), "bad_signature");
  EXPECT_EQ(client.call("GET", "/conversations/mine", std::nullopt, alice.token).status, 200);

  ASSERT_EQ(client.call("POST", "/admin/users/bob/enable", std::nullopt, alice.token).status, 204);
  // This is the same token that was refused above. Disabling suspends it without destroying it,
  // and bob need not log in again.
  EXPECT_EQ(client.call("GET", "/conversations/mine", std::nullopt, bob.token).status, 200);
  EXPECT_TRUE(client.login("bob", bob.keys));
}

TEST_F(TestNodeAdminSide, AReportOnADirectMessageReachesTheAdministrator) {
  // Carol is registered but never added to the conversation, so she can play the outsider. Alice
  // creates it with bob as the other member.
  testing::User carol = testing::make_user(client, "carol");
  const std::string conversation = testing::random_uuid();
  ASSERT_EQ(client.call("POST", "/conversations", testing::conversation_body(conversation, {"bob"}), alice.token).status,
            200);
  json report = json::object();
  report["conversation_id"] = conversation;
  report["message_id"] = 7;
  report["text"] = "rude";
  // The reason may be null, but its key has to be there. Erasing it below turns the otherwise
  // identical report into a 400.
  report["reason"] = nullptr;
  EXPECT_EQ(client.call("POST", "/reports", report, carol.token).status, 403) << "only a member reports";
  json malformed = report;
  malformed.erase("reason");
  EXPECT_EQ(client.call("POST", "/reports", malformed, bob.token).status, 400);
  Answer filed = client.call("POST", "/reports", report, bob.token);
  ASSERT_EQ(filed.status, 200);
  EXPECT_TRUE(filed.body["id"].is_number_integer());
  json listed = client.call("GET", "/admin/reports", std::nullopt, alice.token).body;
  // One entry after three attempts shows that neither carol's refused report nor the malformed one
  // was stored.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], filed.body["id"]);
  EXPECT_EQ(listed[0]["conversation_id"], conversation);
  EXPECT_EQ(listed[0]["reporter_username"], "bob");
  EXPECT_EQ(listed[0]["text"], "rude");
  EXPECT_TRUE(listed[0]["author_username"].is_null()) << "no message 7 was posted";
}

TEST_F(TestNodeAdminSide, HistoryTransfersStayWithinTheAccountAndReachOnlyTheAskingDevice) {
  // Alice's token is valid, but the device belongs to bob. A transfer can only be asked for by a
  // device of the caller's own account.
  EXPECT_EQ(post_transfer(alice, bob.device_id).status, 403);
  json bad = json::object();
  // The device is alice's own and the signature decodes, so the key that is not base64 is the one
  // thing left to refuse.
  bad["device_id"] = alice.device_id;
  bad["hpke_pubkey"] = "not base64!";
  bad["signature"] = b64(Bytes(64, 1));
  EXPECT_EQ(client.call("POST", "/history_transfers", bad, alice.token).status, 400);

  Answer made = post_transfer(alice, alice.device_id);
  ASSERT_EQ(made.status, 200);
  const std::string id = made.body["id"].get<std::string>();
  json listed = client.call("GET", "/history_transfers", std::nullopt, alice.token).body;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[0]["device_id"], alice.device_id);
  EXPECT_EQ(listed[0]["device_name"], "test device");
  // Key and signature must come back byte for byte: 32 sevens and 64 nines, as post_transfer sent
  // them.
  EXPECT_EQ(unb64(listed[0]["hpke_pubkey"]), Bytes(32, 7));
  EXPECT_EQ(unb64(listed[0]["signature"]), Bytes(64, 9));
  EXPECT_TRUE(client.call("GET", "/history_transfers", std::nullopt, bob.token).body.empty());

  const std::string blob = "/history_transfers/" + id + "/blob";
  // The upload goes to the bare blob path, while a download must also name the asking device in
  // the query.
  const std::string asking = blob + "?device_id=" + alice.device_id;
  auto waiting = get_raw(asking, alice.token);
  // Before the upload, the asking device gets 202 with an empty body, which tells "not yet" apart
  // from the 404 of an unknown transfer.
  EXPECT_EQ(waiting.first, 202);
  EXPECT_TRUE(waiting.second.empty());
  // Another account gets 404 and not 403, both for writing and for reading, so the reply does not
  // reveal that the transfer exists. A different device id, or none, gets the same from alice's
  // own account.
  EXPECT_EQ(send_raw("PUT", blob, bob.token, Bytes{1, 2, 3}), 404);
  EXPECT_EQ(get_raw(asking, bob.token).first, 404);
  EXPECT_EQ(get_raw(blob + "?device_id=" + testing::random_uuid(), alice.token).first, 404);
  EXPECT_EQ(get_raw(blob, alice.token).first, 404);

  // None of the refused requests used up the transfer, so this upload still succeeds. The bytes
  // include 0 and 255 to show that the body is carried as raw binary.
  EXPECT_EQ(send_raw("PUT", blob, alice.token, Bytes{1, 0, 255}), 204);
  // Once the blob is there the request is no longer listed, although the asking device has yet to
  // fetch it.
  EXPECT_TRUE(client.call("GET", "/history_transfers", std::nullopt, alice.token).body.empty());
  auto arrived = get_raw(asking, alice.token);
  EXPECT_EQ(arrived.first, 200);
  EXPECT_EQ(arrived.second, (Bytes{1, 0, 255}));
  // The blob can be fetched once. The first successful read removes the transfer, so a repeat
  // finds nothing and the node keeps none for alice.
  EXPECT_EQ(get_raw(asking, alice.token).first, 404);
  EXPECT_EQ(history_transfers_of(node, "alice"), 0u);

  // A revoked device asks for nothing any more.
  ASSERT_EQ(client.call("DELETE", "/devices/" + alice.device_id, std::nullopt, alice.token).status, 200);
  // The reply is 403 and not 401: alice's token still passes, and it is the revoked device that is
  // turned away.
  EXPECT_EQ(post_transfer(alice, alice.device_id).status, 403);
}

TEST_F(TestNodeAdminSide, AvatarsOfUsersAndServers) {
  const std::string mine = "/avatars/users/" + alice.user_id;
  EXPECT_EQ(client.call("GET", mine, std::nullopt, bob.token).status, 404);
  EXPECT_EQ(client.call("PUT", "/avatars/users", json({{"image_b64", "%%"}}), alice.token).status, 400);
  // The path carries no user id. The avatar is set for the account the token belongs to, and bob
  // then reads it under alice's id.
  EXPECT_EQ(client.call("PUT", "/avatars/users", json({{"image_b64", b64(Bytes{9, 8, 7})}}), alice.token).status, 204);
  Answer got = client.call("GET", mine, std::nullopt, bob.token);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(unb64(got.body["image_b64"]), (Bytes{9, 8, 7}));
  EXPECT_EQ(client.call("DELETE", "/avatars/users", std::nullopt, alice.token).status, 204);
  EXPECT_EQ(client.call("GET", mine, std::nullopt, bob.token).code(), "no_avatar");

  const std::string server = testing::random_uuid();
  // The avatar is stored directly under a random id, so no server has to be created first.
  set_avatar(node, AvatarOf::kServer, server, Bytes{5});
  EXPECT_EQ(unb64(client.call("GET", "/avatars/servers/" + server, std::nullopt, bob.token).body["image_b64"]),
            Bytes{5});
  // The user with that id has none.
  EXPECT_EQ(client.call("GET", "/avatars/users/" + server, std::nullopt, bob.token).status, 404);
  // An empty optional removes the avatar, after which the path answers 404 again.
  set_avatar(node, AvatarOf::kServer, server, std::nullopt);
  EXPECT_EQ(client.call("GET", "/avatars/servers/" + server, std::nullopt, bob.token).status, 404);
  // Without a valid token nothing is told.
  EXPECT_EQ(client.call("GET", mine, std::nullopt, std::string("nonsense")).status, 401);
}

}  // namespace admin_side_test
}  // namespace ravik::testnode
