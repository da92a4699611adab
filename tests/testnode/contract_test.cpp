// The test node against what the client relies on of a node, endpoint by endpoint: every
// endpoint the client calls lies under "/v1" and wants the bearer token unless it is public, every
// read is served to a member with the shape the client reads, error replies are JSON objects with
// their code, and the statuses with a meaning of their own (404, 409, 426, 429) come where a node
// would give them, not only when a test injects them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/address.h"
#include "node_test_client.h"
#include "testnode/node_servers.h"
#include "testnode/test_node.h"

namespace ravik::testnode {
namespace contract_test {

using testing::Answer;
using testing::b64;
using testing::json;
using testing::NodeClient;
using testing::User;

// Alice owns a conversation with Bob and a server whose first channel both are in.
class NodeContract : public ::testing::Test {
 protected:
  // The node comes first because members are initialised in declaration order and destroyed in
  // reverse. The client is built on it, the users are signed up through that client, and the node
  // outlives them all.
  TestNode node;
  NodeClient client{node};
  // Both accounts are made by member initialisers, so their tokens and device ids are ready before
  // SetUp runs.
  User alice = testing::make_user(client, "alice");
  User bob = testing::make_user(client, "bob");
  // The test picks the ids and sends them in the creating calls, so paths can be built without
  // reading an id back from a reply.
  std::string conversation = testing::random_uuid();
  std::string server = testing::random_uuid();
  std::string channel = testing::random_uuid();

  // A failed ASSERT here makes gtest skip the test body, so no test runs against a half-built
  // conversation or server.
  void SetUp() override {
    ASSERT_EQ(client.call("POST", "/conversations", testing::conversation_body(conversation, {"bob"}), alice.token).status,
              200);
    json body = json::object();
    body["channel_id"] = channel;
    body["first_channel_name"] = "general";
    body["name"] = "Hall";
    body["server_id"] = server;
    ASSERT_EQ(client.call("POST", "/servers", body, alice.token).status, 200);
    // Bob needs two calls, one for the server and one for its channel. Alice is not added
    // anywhere: creating the server is what lets her post in its first channel later on.
    json member = json::object();
    member["username"] = "bob";
    ASSERT_EQ(client.call("POST", "/servers/" + server + "/members", member, alice.token).status, 200);
    json joining = json::object();
    joining["username"] = "bob";
    ASSERT_EQ(client.call("POST", "/servers/" + server + "/channels/" + channel + "/members", joining, alice.token)
                  .status,
              200);
  }

  // Leaving out `commit` sends a plain message and `epoch` is then ignored. `post(bob, channel, "a
  // commit", true, 0)` sends a commit of epoch 0. A channel is posted to like a conversation, with
  // its channel id as `conv`.
  Answer post(const User& by, const std::string& conv, const std::string& text, bool commit = false,
              std::uint64_t epoch = 0) {
    json body = json::object();
    body["ciphertext"] = b64(to_bytes(text));
    if (commit) body["commit_epoch"] = epoch;
    return client.call("POST", "/conversations/" + conv + "/messages", body, by.token);
  }
};

TEST_F(NodeContract, EveryReadIsServedToAMemberAsTheJsonTheClientReads) {
  // Just the outermost JSON type is compared, so an empty list is a good answer but a null body is
  // not.
  enum class Shape { kObject, kArray };
  struct Case {
    std::string path;
    Shape shape;
  };
  const std::string c = "/conversations/" + conversation;
  const std::string s = "/servers/" + server;
  // Alice asks for all of these. She owns both the conversation and the server, so lists such as
  // bans, reports and join requests are not refused for want of a role.
  const Case cases[] = {
      {"/info", Shape::kObject},
      {"/identity/pubkey?username=bob", Shape::kObject},
      {"/identity/exists?username=bob", Shape::kObject},
      {"/account/dnd", Shape::kObject},
      {"/blocks", Shape::kArray},
      {"/devices", Shape::kArray},
      {"/users/bob/devices", Shape::kArray},
      {"/users/" + bob.user_id + "/display_name", Shape::kObject},
      {"/voice_unencrypted_conversations", Shape::kObject},
      {"/notification_levels", Shape::kArray},
      {"/conversations/mine", Shape::kArray},
      {"/conversations/pending_welcomes?device_id=" + alice.device_id, Shape::kArray},
      {c + "/members", Shape::kArray},
      {c + "/my_role", Shape::kObject},
      {c + "/members/" + bob.user_id + "/role", Shape::kObject},
      {c + "/messages", Shape::kArray},
      {c + "/messages?since=0", Shape::kArray},
      {c + "/typing", Shape::kObject},
      {c + "/presence", Shape::kObject},
      {c + "/mass_mention?sender=" + bob.user_id, Shape::kObject},
      {c + "/pinned_message", Shape::kObject},
      {c + "/moderated_deletes", Shape::kArray},
      {c + "/voice_encrypted", Shape::kObject},
      {c + "/join_requests", Shape::kArray},
      {"/servers", Shape::kArray},
      {s + "/my_role", Shape::kObject},
      {s + "/members", Shape::kArray},
      {s + "/members/" + bob.user_id + "/role", Shape::kObject},
      {s + "/roles", Shape::kArray},
      {s + "/invites", Shape::kArray},
      {s + "/join_requests", Shape::kArray},
      {s + "/bans", Shape::kArray},
      {s + "/channels", Shape::kArray},
      {s + "/categories", Shape::kArray},
      {s + "/emojis", Shape::kArray},
      {s + "/stickers", Shape::kArray},
      {s + "/mod_log", Shape::kArray},
      {s + "/reports", Shape::kArray},
  };
  for (const auto& k : cases) {
    Answer a = client.call("GET", k.path, std::nullopt, alice.token);
    // Integer division accepts the whole 2xx range: 200 and 204 both give 2, while 403 gives 4.
    // EXPECT keeps the loop going, so one bad path does not hide the others.
    EXPECT_EQ(a.status / 100, 2) << k.path << " " << a.body.dump();
    // `==` binds tighter than `?:`, so the shape picks which of the two type checks is compared
    // with true.
    EXPECT_EQ(k.shape == Shape::kObject ? a.body.is_object() : a.body.is_array(), true) << k.path << " " << a.body.dump();
  }
}

TEST_F(NodeContract, OnlyThePublicEndpointsAnswerWithoutATokenAndRefusalsAreJsonWithACode) {
  struct Case {
    std::string method, path;
  };
  const std::string c = "/conversations/" + conversation;
  const std::string s = "/servers/" + server;
  const std::string ch = s + "/channels/" + channel;
  // The requests go out without a body, and some lack a query the endpoint needs, such as the
  // device id of pending welcomes. A 401 instead of a 400 therefore shows that the token is
  // checked before the input. Several entries would delete or change the fixture's data if they
  // were served.
  const Case cases[] = {
      {"POST", "/identity/change_key"}, {"PUT", "/account/dnd"}, {"GET", "/account/dnd"},
      {"POST", "/account/delete"}, {"GET", "/devices"}, {"POST", "/devices"}, {"DELETE", "/devices/" + bob.device_id},
      {"GET", "/users/bob/devices"}, {"POST", "/key_packages"}, {"POST", "/key_packages/claim_all"},
      {"GET", "/users/" + bob.user_id + "/display_name"}, {"PUT", "/users/display_name"},
      {"POST", "/users/display_names"}, {"GET", "/blocks"}, {"POST", "/blocks"}, {"DELETE", "/blocks/" + bob.user_id},
      {"GET", "/conversations/mine"}, {"POST", "/conversations"}, {"GET", "/conversations/pending_welcomes"},
      {"POST", "/conversations/pending_welcomes/1/ack"}, {"GET", c + "/members"}, {"POST", c + "/members"},
      {"DELETE", c + "/members/" + bob.user_id}, {"GET", c + "/my_role"}, {"PATCH", c + "/members/" + bob.user_id + "/role"},
      {"GET", c + "/messages"}, {"POST", c + "/messages"}, {"POST", c + "/welcome"}, {"PUT", c + "/group_info"},
      {"GET", c + "/group_info"}, {"POST", c + "/typing"}, {"GET", c + "/typing"}, {"GET", c + "/presence"},
      {"GET", c + "/mass_mention?sender=" + bob.user_id}, {"PUT", c + "/notifications"},
      {"GET", "/notification_levels"}, {"GET", c + "/pinned_message"}, {"PUT", c + "/pinned_message"},
      {"DELETE", c + "/pinned_message"}, {"GET", c + "/moderated_deletes"}, {"GET", c + "/voice_encrypted"},
      {"PUT", c + "/voice_encrypted"}, {"POST", c + "/media_token"}, {"POST", c + "/invites"},
      {"GET", c + "/join_requests"}, {"GET", "/servers"}, {"POST", "/servers"}, {"DELETE", s}, {"GET", s + "/members"},
      {"POST", s + "/members"}, {"GET", s + "/roles"}, {"POST", s + "/roles"}, {"GET", s + "/channels"},
      {"POST", s + "/channels"}, {"PUT", ch + "/slow_mode"}, {"POST", ch + "/members"},
      {"GET", s + "/categories"}, {"GET", s + "/emojis"}, {"GET", s + "/stickers"}, {"GET", s + "/mod_log"},
      {"GET", s + "/reports"}, {"POST", "/reports"}, {"GET", "/voice/turn_config"}, {"GET", "/voice_unencrypted_conversations"},
      {"PUT", s + "/owner"}, {"PUT", s + "/voice_default"}, {"POST", s + "/leave"}, {"GET", s + "/bans"},
  };
  for (const auto& k : cases) {
    Answer a = client.call(k.method, k.path);
    EXPECT_EQ(a.status, 401) << k.method << " " << k.path;
    // The object check comes first so that the key lookup does not run on a list or another kind
    // of body.
    EXPECT_TRUE(a.body.is_object() && a.body["code"].is_string()) << k.method << " " << k.path << " " << a.body.dump();
  }
  for (const std::string path : {"/info", "/identity/pubkey?username=bob", "/identity/exists?username=bob"}) {
    EXPECT_EQ(client.call("GET", path).status, 200) << path;
  }
  // A token that is present but unknown is refused with the same status as a missing one.
  Answer wrong = client.call("GET", "/devices", std::nullopt, "not-a-token");
  EXPECT_EQ(wrong.status, 401);
  // Without "/v1" nothing of the interface is served.
  auto outside = client.send_raw("GET", "/../devices", alice.token);
  // Alice's token is valid, so it cannot be the cause of a refusal here. Which status comes back
  // is left open, as long as it is not 200.
  ASSERT_TRUE(outside.has_value());
  EXPECT_NE(outside->status, 200);
}

TEST_F(NodeContract, AKeyChangeEndsTheOldSignInsAndASignInWithTheNewKeyIsAccepted) {
  const crypto::IdentityKeys next = testing::random_identity();
  // The signed address is the user name joined to this node's own server name, so the signatures
  // are made for the account on this node and not for the bare name.
  const std::string address = "alice@" + node.server_name();
  json body = json::object();
  const Bytes input = common::key_change_signing_input(as_bytes(address), next.public_key());
  // The device keeps its id and its key. What changes is the identity that certifies it, so the
  // certificate is made anew with the next identity over the same device public key.
  body["device_cert"] = b64(client.device_cert("alice", next, alice.device_key.public_key));
  body["device_id"] = alice.device_id;
  body["new_identity_pubkey"] = b64(next.public_key());
  // Both signatures cover the same input, one by the next identity and one by the current one.
  // Holding just one of the two keys is not enough to build this request.
  body["new_signature"] = b64(crypto::sign_with_identity(next, input));
  body["old_signature"] = b64(crypto::sign_with_identity(alice.keys, input));
  Answer changed = client.call("POST", "/identity/change_key", body, alice.token);
  ASSERT_EQ(changed.status, 200) << changed.body.dump();
  // The token made with the old key answers 401, and signing in again with the new key gives one
  // that is accepted.
  EXPECT_EQ(client.call("GET", "/devices", std::nullopt, alice.token).status, 401);
  // The old identity must fail at signing in too, not just its old token. Otherwise a holder of
  // the replaced key could get a fresh token.
  EXPECT_FALSE(client.login("alice", alice.keys));
  auto again = client.login("alice", next);
  ASSERT_TRUE(again);
  EXPECT_EQ(client.call("GET", "/devices", std::nullopt, again->token).status, 200);
}

TEST_F(NodeContract, UserDevicesAreNamedByUserName) {
  // The path takes a name here, while `display_name` under the same prefix takes a user id. Bob
  // has the single device he was signed up with, and his id in place of his name finds nobody.
  EXPECT_EQ(client.call("GET", "/users/bob/devices", std::nullopt, alice.token).body.size(), 1u);
  EXPECT_EQ(client.call("GET", "/users/" + bob.user_id + "/devices", std::nullopt, alice.token).status, 404);
}

TEST_F(NodeContract, MassMentionTellsWhetherTheSenderMayAndTheAskersRole) {
  const std::string path = "/conversations/" + conversation + "/mass_mention?sender=";
  // Two people are involved: `allowed` is about the user in the query, `my_role` about the holder
  // of the token. Bob asking about Alice gets true and "member"; Alice asking about Bob gets false
  // and "owner".
  Answer by_owner = client.call("GET", path + alice.user_id, std::nullopt, bob.token);
  ASSERT_EQ(by_owner.status, 200);
  EXPECT_EQ(by_owner.body["allowed"], true);
  EXPECT_EQ(by_owner.body["my_role"], "member");
  Answer by_member = client.call("GET", path + bob.user_id, std::nullopt, alice.token);
  EXPECT_EQ(by_member.body["allowed"], false);
  EXPECT_EQ(by_member.body["my_role"], "owner");
  // The role is set directly on the node, by user name. The same question that gave false above
  // must then give true, so the answer follows the current role.
  ASSERT_TRUE(set_conversation_role(node, conversation, "bob", "moderator"));
  EXPECT_EQ(client.call("GET", path + bob.user_id, std::nullopt, alice.token).body["allowed"], true);
  // Someone outside the conversation may not, and an outsider asking learns nothing.
  User eve = testing::make_user(client, "eve");
  EXPECT_EQ(client.call("GET", path + eve.user_id, std::nullopt, alice.token).body["allowed"], false);
  EXPECT_EQ(client.call("GET", path + alice.user_id, std::nullopt, eve.token).status, 403);
  // Alice is a member, so the refusal is about the absent `sender` and not about her rights.
  EXPECT_EQ(client.call("GET", "/conversations/" + conversation + "/mass_mention", std::nullopt, alice.token).status,
            400);
}

TEST_F(NodeContract, ServerCategoriesEmojiAndStickersAreListedAsTheNodeHasThem) {
  // The items are put straight into the node, which hands back the id of each. Those ids are what
  // the listings are compared with below.
  const auto category = add_server_item(node, ServerItem::kCategory, server, "Text");
  const auto emoji = add_server_item(node, ServerItem::kEmoji, server, "party_parrot");
  const auto sticker = add_server_item(node, ServerItem::kSticker, server, "Hello there");
  ASSERT_TRUE(category && emoji && sticker);
  // A server id the node does not know yields no item.
  EXPECT_FALSE(add_server_item(node, ServerItem::kEmoji, testing::random_uuid(), "nowhere"));
  ASSERT_TRUE(set_channel_category(node, server, channel, *category));
  struct Case {
    std::string tail, id, name;
  };
  const Case cases[] = {{"/categories", *category, "Text"}, {"/emojis", *emoji, "party_parrot"}, {"/stickers", *sticker, "Hello there"}};
  for (const auto& k : cases) {
    // Bob reads the lists as a plain member, which shows that they are not kept for the owner.
    Answer a = client.call("GET", "/servers/" + server + k.tail, std::nullopt, bob.token);
    ASSERT_EQ(a.status, 200) << k.tail;
    // A size of one also shows that the three kinds do not leak into each other's lists. It is
    // asserted because the next lines read element 0.
    ASSERT_EQ(a.body.size(), 1u) << k.tail;
    EXPECT_EQ(a.body[0]["id"], k.id) << k.tail;
    EXPECT_EQ(a.body[0]["name"], k.name) << k.tail;
  }
  Answer channels = client.call("GET", "/servers/" + server + "/channels", std::nullopt, bob.token);
  ASSERT_EQ(channels.body.size(), 1u);
  // The category set on the channel above comes back in the channel's own entry, under a
  // camel-case key.
  EXPECT_EQ(channels.body[0]["categoryId"], *category);
  // Lists are for members.
  User eve = testing::make_user(client, "eve");
  EXPECT_EQ(client.call("GET", "/servers/" + server + "/emojis", std::nullopt, eve.token).status, 403);
}

TEST_F(NodeContract, SlowModeRefusesAnEarlyPostWithItsCodeButNeverACommitOrTheOwner) {
  json seconds = json::object();
  seconds["seconds"] = 60;
  ASSERT_EQ(client.call("PUT", "/servers/" + server + "/channels/" + channel + "/slow_mode", seconds, alice.token).status,
            200);
  // Bob's first post is free and starts his wait, so the next one, sent at once, falls inside the
  // 60 seconds.
  ASSERT_EQ(post(bob, channel, "first").status, 200);
  Answer early = post(bob, channel, "second");
  EXPECT_EQ(early.status, 429);
  EXPECT_EQ(early.code(), "slow_mode");
  // The wait must be a whole number from 1 to 60. Zero would tell the client to retry at once, and
  // more than 60 would exceed the configured interval.
  ASSERT_TRUE(early.body["retry_after"].is_number_integer());
  EXPECT_GT(early.body["retry_after"].get<int>(), 0);
  EXPECT_LE(early.body["retry_after"].get<int>(), 60);
  // Bob is still inside his wait, as the 429 just showed, yet the commit is taken: a group must be
  // able to change its keys however slow the channel is.
  EXPECT_EQ(post(bob, channel, "a commit", true, 0).status, 200);
  // Two posts in a row are needed, since the first would be accepted under slow mode as well.
  EXPECT_EQ(post(alice, channel, "one").status, 200);
  EXPECT_EQ(post(alice, channel, "two").status, 200);
  // Off again: posting is free.
  seconds["seconds"] = 0;
  ASSERT_EQ(client.call("PUT", "/servers/" + server + "/channels/" + channel + "/slow_mode", seconds, alice.token).status,
            200);
  // Bob's last plain post is still recent, so this succeeds because the interval is now 0 and not
  // because 60 seconds have gone by.
  EXPECT_EQ(post(bob, channel, "third").status, 200);
  // A conversation outside any server has no slow mode.
  EXPECT_EQ(post(bob, conversation, "a").status, 200);
  EXPECT_EQ(post(bob, conversation, "b").status, 200);
}

TEST_F(NodeContract, MessagesSinceAnIdAreTheLaterOnesOldestFirstAndAStaleCommitIsRefused) {
  std::vector<std::int64_t> ids;
  for (const char* text : {"one", "two", "three"}) {
    Answer a = post(alice, conversation, text);
    ASSERT_EQ(a.status, 200);
    ids.push_back(a.body["id"].get<std::int64_t>());
  }
  EXPECT_LT(ids[0], ids[1]);
  EXPECT_LT(ids[1], ids[2]);
  // The bound is exclusive: asking since the first id returns the second and third messages and
  // leaves the first out.
  Answer later = client.call("GET", "/conversations/" + conversation + "/messages?since=" + std::to_string(ids[0]),
                             std::nullopt, bob.token);
  ASSERT_EQ(later.body.size(), 2u);
  EXPECT_EQ(later.body[0]["id"], ids[1]);
  EXPECT_EQ(later.body[1]["id"], ids[2]);
  // Epoch 3 is accepted although no commit of epochs 0 to 2 came before it, so epochs may skip
  // ahead. Bob's commit of the same epoch then loses.
  ASSERT_EQ(post(alice, conversation, "commit of epoch 3", true, 3).status, 200);
  Answer stale = post(bob, conversation, "commit of epoch 3 again", true, 3);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.code(), "stale_epoch");
}

// This test builds its own node because the minimum version and the install address are options
// given at construction.
TEST(NodeContractLimits, ARateLimitIs429WithItsWaitAndAnOldClient426WithTheVersionToInstall) {
  TestNodeOptions options;
  options.min_client_version = "1.4.0";
  options.install_url = "https://example.invalid/ravik";
  TestNode node(options);
  NodeClient client(node);
  struct Case {
    std::optional<std::string> version;
    bool served;
  };
  // A shorter version counts as if filled with zeros, so "1.4" meets the minimum of "1.4.0". A
  // missing version and one that is not a number are refused like an old one.
  const Case cases[] = {{std::nullopt, false}, {"1.3.9", false}, {"1.4", true}, {"1.4.0", true}, {"2.0.1", true},
                        {"one", false}};
  for (const auto& k : cases) {
    std::vector<net::HttpHeader> headers;
    // The header is left out altogether for the case without a version, which differs from sending
    // it empty.
    if (k.version) headers.push_back({"x-ravik-version", *k.version});
    auto reply = client.send_raw("GET", "/info", std::nullopt, std::nullopt, headers);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, k.served ? 200 : 426) << k.version.value_or("none");
    if (k.served) continue;
    json body = json::parse(as_text(reply->body));
    EXPECT_EQ(body["min_version"], "1.4.0");
    EXPECT_EQ(body["install_url"], "https://example.invalid/ravik");
  }
  auto info = client.send_raw("GET", "/info", std::nullopt, std::nullopt, {{"x-ravik-version", "1.4.0"}});
  EXPECT_EQ(json::parse(as_text(info->body))["min_client_version"], "1.4.0");

  // One request is to be refused, with a wait of 90 seconds. The next call uses that up, and the
  // call after it is served at once although no 90 seconds have passed. Both send an accepted
  // version, so a 426 cannot get in the way.
  node.rate_limit_next(1, 90);
  auto limited = client.send_raw("GET", "/info", std::nullopt, std::nullopt, {{"x-ravik-version", "1.4.0"}});
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(json::parse(as_text(limited->body))["retry_after"], 90);
  auto after = client.send_raw("GET", "/info", std::nullopt, std::nullopt, {{"x-ravik-version", "1.4.0"}});
  EXPECT_EQ(after->status, 200);
}

}  // namespace contract_test
}  // namespace ravik::testnode
