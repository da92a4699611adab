// Conversations on the test node: two password accounts exchange a message and get the push,
// welcomes per device, group info by epoch, commits that lose their epoch, and strangers refused.
#include <gtest/gtest.h>

#include "testnode/node_test_client.h"

namespace ravik::testnode {
namespace conversations_test {

using testing::Answer;
using testing::b64;
using testing::conversation_body;
using testing::json;
using testing::NodeClient;
using testing::unb64;

json message_body(ByteView ciphertext) {
  json j = json::object();
  j["ciphertext"] = b64(ciphertext);
  return j;
}

// The epoch is passed as JSON and not as an integer so that a test can also send a malformed one,
// such as the text "1" or -1.
json commit_body(ByteView ciphertext, json epoch) {
  json j = message_body(ciphertext);
  j["commit_epoch"] = std::move(epoch);
  j["push"] = false;
  return j;
}

// The recipient is given both as a user name and as a device id, and the node checks that the two
// belong together. The tree bytes are fixed, which lets a test compare them on arrival.
json welcome_body(const testing::User& to, ByteView welcome) {
  json j = json::object();
  j["ratchet_tree_bytes"] = b64(to_bytes("tree"));
  j["recipient_device_id"] = to.device_id;
  j["recipient_username"] = to.name;
  j["welcome_bytes"] = b64(welcome);
  return j;
}

TEST(TestNodeConversations, TwoPasswordAccountsExchangeAMessageAndGetThePush) {
  TestNode node;
  NodeClient client(node);
  // Identities come from name and password. Deriving Bob's again from the same pair below must
  // give the same keys, or his later sign-in would be refused.
  const auto alice_keys = client.password_identity("alice", "alice's long password");
  const auto bob_keys = client.password_identity("bob", "bob's even longer password");
  auto alice = testing::make_user(client, "alice", alice_keys);
  auto bob = testing::make_user(client, "bob", bob_keys);

  // Bob signs in again later from his password alone, and listens.
  auto bob_login = client.login("bob", client.password_identity("bob", "bob's even longer password"));
  ASSERT_TRUE(bob_login);
  auto bob_ws = client.connect_ws(bob_login->token);
  ASSERT_TRUE(bob_ws) << bob_ws.error().text();
  // The client may see the connection open before the node has counted the session. Posting before
  // that could lose the push, so the test waits for the node's own count.
  ASSERT_TRUE(testing::wait_for([&] { return node.websocket_sessions_of("bob") == 1; }));

  const std::string conv = testing::random_uuid();
  ASSERT_EQ(client.call("POST", "/conversations", conversation_body(conv, {"bob"}), alice.token).status, 200);
  ASSERT_EQ(client.call("POST", "/conversations/" + conv + "/welcome", welcome_body(bob, to_bytes("welcome")), alice.token)
                .status,
            200);

  // Bob's device finds its welcome and acknowledges it once.
  Answer pending =
      client.call("GET", "/conversations/pending_welcomes?device_id=" + bob.device_id, std::nullopt, bob_login->token);
  ASSERT_EQ(pending.status, 200);
  // Asserted, since the checks that follow read element 0 of the list.
  ASSERT_EQ(pending.body.size(), 1u);
  EXPECT_EQ(pending.body[0]["conversation_id"], conv);
  EXPECT_EQ(unb64(pending.body[0]["welcome_bytes"]), to_bytes("welcome"));
  EXPECT_EQ(unb64(pending.body[0]["ratchet_tree_bytes"]), to_bytes("tree"));
  // A welcome is acknowledged by the id it was listed under, not by its conversation.
  const std::string ack = "/conversations/pending_welcomes/" + std::to_string(pending.body[0]["id"].get<std::int64_t>()) + "/ack";
  EXPECT_EQ(client.call("POST", ack, std::nullopt, bob_login->token).status, 200);
  // The first acknowledgement removed the welcome, so a repeat finds nothing. The list is then
  // empty for Bob's first sign-in as well, although the acknowledgement came from his second.
  EXPECT_EQ(client.call("POST", ack, std::nullopt, bob_login->token).status, 404);
  EXPECT_EQ(client.call("GET", "/conversations/pending_welcomes?device_id=" + bob.device_id, std::nullopt, bob.token).body,
            json::array());

  // Alice posts; Bob is told; Bob fetches exactly the ciphertext.
  const Bytes ciphertext = to_bytes("\x01\x02 opaque MLS bytes \xff");
  Answer posted = client.call("POST", "/conversations/" + conv + "/messages", message_body(ciphertext), alice.token);
  ASSERT_EQ(posted.status, 200) << posted.body.dump();
  const std::int64_t id = posted.body["id"].get<std::int64_t>();

  auto frame = client.read(*bob_ws);
  // There are two layers to test before reading: the outer one fails on a read error, the inner
  // one is empty when the stream has ended.
  ASSERT_TRUE(frame && *frame) << (frame ? "stream ended" : frame.error().text());
  EXPECT_TRUE((*frame)->text);
  // The whole object is compared, so the push may carry nothing besides the conversation id. The
  // ciphertext has to be fetched.
  EXPECT_EQ(json::parse((*frame)->payload), json::parse(R"({"conversation_id":")" + conv + R"("})"));

  Answer fetched = client.call("GET", "/conversations/" + conv + "/messages?since=0", std::nullopt, bob_login->token);
  ASSERT_EQ(fetched.status, 200);
  ASSERT_EQ(fetched.body.size(), 1u);
  EXPECT_EQ(fetched.body[0]["id"], id);
  EXPECT_EQ(fetched.body[0]["sender_user_id"], alice.user_id);
  EXPECT_EQ(unb64(fetched.body[0]["ciphertext"]), ciphertext);
  EXPECT_TRUE(fetched.body[0]["created_at"].is_string());

  // Bob answers; ids grow and "since" returns only what is newer, oldest first.
  Answer reply = client.call("POST", "/conversations/" + conv + "/messages", message_body(to_bytes("b1")), bob.token);
  Answer reply2 = client.call("POST", "/conversations/" + conv + "/messages", message_body(to_bytes("b2")), bob.token);
  ASSERT_GT(reply.body["id"].get<std::int64_t>(), id);
  ASSERT_GT(reply2.body["id"].get<std::int64_t>(), reply.body["id"].get<std::int64_t>());
  // Alice's own message has exactly this id and is left out, which leaves b1 and b2 in the order
  // they were posted.
  Answer newer = client.call("GET", "/conversations/" + conv + "/messages?since=" + std::to_string(id), std::nullopt,
                             alice.token);
  ASSERT_EQ(newer.body.size(), 2u);
  EXPECT_EQ(unb64(newer.body[0]["ciphertext"]), to_bytes("b1"));
  EXPECT_EQ(unb64(newer.body[1]["ciphertext"]), to_bytes("b2"));
  // A negative bound is accepted and lies below all ids, so all three messages come back.
  EXPECT_EQ(client.call("GET", "/conversations/" + conv + "/messages?since=-5", std::nullopt, alice.token).body.size(), 3u);

  Answer members = client.call("GET", "/conversations/" + conv + "/members", std::nullopt, bob.token);
  ASSERT_EQ(members.body.size(), 2u);
  // The creator is listed first and as owner, although she was not named in the creating call.
  EXPECT_EQ(members.body[0]["username"], "alice");
  EXPECT_EQ(members.body[0]["role"], "owner");
  EXPECT_EQ(members.body[1]["user_id"], bob.user_id);
  EXPECT_EQ(members.body[1]["role"], "member");
  EXPECT_EQ(client.call("GET", "/conversations/mine", std::nullopt, bob.token).body, json::array({conv}));
}

TEST(TestNodeConversations, PushesReachEveryConnectionOfEveryMemberButThePoster) {
  TestNode node;
  NodeClient client(node);
  auto alice = testing::make_user(client, "alice");
  auto bob = testing::make_user(client, "bob");
  auto carol = testing::make_user(client, "carol");
  auto alice_other = client.login("alice", alice.keys);  // alice's second device
  ASSERT_TRUE(alice_other);
  const std::string conv = testing::random_uuid();
  ASSERT_EQ(client.call("POST", "/conversations", conversation_body(conv, {"bob"}), alice.token).status, 200);

  // Alice has a connection for each of her two tokens. Posts made with `alice.token` are the ones
  // a1 must not hear about.
  auto a1 = client.connect_ws(alice.token);
  auto a2 = client.connect_ws(alice_other->token);
  auto b1 = client.connect_ws(bob.token);
  auto c1 = client.connect_ws(carol.token);
  ASSERT_TRUE(a1 && a2 && b1 && c1);
  // All four connections must be registered before the first post, or a missing push could just
  // mean that the node did not know the connection yet.
  ASSERT_TRUE(testing::wait_for([&] { return node.websocket_sessions() == 4; }));

  ASSERT_EQ(client.call("POST", "/conversations/" + conv + "/messages", message_body(to_bytes("m")), alice.token).status,
            200);
  // The frame goes to Alice's other sign-in too: the poster is told apart by connection, not by
  // user.
  for (auto* ws : {&*a2, &*b1}) {
    auto frame = client.read(*ws);
    ASSERT_TRUE(frame && *frame);
    EXPECT_EQ(json::parse((*frame)->payload)["conversation_id"], conv);
  }
  // Carol is no member, and alice's posting connection already knows: neither is told. Their
  // first frames are the notices of a conversation that does concern them.
  const std::string other = testing::random_uuid();
  // Silence is hard to test without waiting, so a second conversation supplies a frame that is
  // due. Had a1 wrongly been told of the first post, that frame would be read first and carry
  // `conv` instead of `other`.
  ASSERT_EQ(client.call("POST", "/conversations", conversation_body(other, {"alice"}), carol.token).status, 200);
  ASSERT_EQ(client.call("POST", "/conversations/" + other + "/messages", message_body(to_bytes("n")), carol.token).status,
            200);
  auto to_alice = client.read(*a1);
  ASSERT_TRUE(to_alice && *to_alice);
  EXPECT_EQ(json::parse((*to_alice)->payload)["conversation_id"], other);
  // Carol's own post to `other` does not reach her connection, so Alice has to post there for c1
  // to get a frame. Again, a wrong earlier push would be the one read first.
  ASSERT_EQ(client.call("POST", "/conversations/" + other + "/messages", message_body(to_bytes("o")), alice.token).status,
            200);
  auto to_carol = client.read(*c1);
  ASSERT_TRUE(to_carol && *to_carol);
  EXPECT_EQ(json::parse((*to_carol)->payload)["conversation_id"], other);
}

TEST(TestNodeConversations, DeliveryFlagsAreKeptAndBadBodiesRefused) {
  TestNode node;
  NodeClient client(node);
  auto alice = testing::make_user(client, "alice");
  const std::string conv = testing::random_uuid();
  // An empty member list is allowed and leaves Alice alone in the conversation.
  ASSERT_EQ(client.call("POST", "/conversations", conversation_body(conv, {}), alice.token).status, 200);
  const std::string path = "/conversations/" + conv + "/messages";

  json quiet = message_body(to_bytes("signal"));
  quiet["push"] = false;
  // `push` is not set here, and the check on the stored message shows that it defaults to true.
  // The quiet message likewise shows that `mention_everyone` defaults to false.
  json loud = message_body(to_bytes("@everyone"));
  loud["mention_everyone"] = true;
  ASSERT_EQ(client.call("POST", path, quiet, alice.token).status, 200);
  ASSERT_EQ(client.call("POST", path, loud, alice.token).status, 200);
  // The flags are read from the node's own record, in posting order, so the quiet message is at
  // index 0.
  const auto stored = node.messages_of(conv);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_FALSE(stored[0].push);
  EXPECT_FALSE(stored[0].mention_everyone);
  EXPECT_TRUE(stored[1].push);
  EXPECT_TRUE(stored[1].mention_everyone);

  json not_b64 = json::object();
  not_b64["ciphertext"] = "not base64!";
  json text_epoch = commit_body(to_bytes("c"), "1");
  json negative_epoch = commit_body(to_bytes("c"), -1);
  // Four faults, one per body: ciphertext that is not base64, an epoch given as text, an epoch
  // below zero, and no ciphertext at all.
  for (const auto& body : {not_b64, text_epoch, negative_epoch, json::object()}) {
    EXPECT_EQ(client.call("POST", path, body, alice.token).status, 400) << body.dump();
  }
  EXPECT_EQ(client.call("GET", path + "?since=abc", std::nullopt, alice.token).status, 400);
  // The conversation id is chosen by the client, so a second creation with the same id must be
  // refused, even when it comes from the owner.
  EXPECT_EQ(client.call("POST", "/conversations", conversation_body(conv, {}), alice.token).code(), "conversation_exists");
  EXPECT_EQ(client.call("POST", "/conversations", conversation_body(testing::random_uuid(), {"nobody"}), alice.token).code(),
            "unknown_user");
}

TEST(TestNodeConversations, CommitsWinTheirEpochOnceAndGroupInfoFollowsTheEpoch) {
  TestNode node;
  NodeClient client(node);
  auto alice = testing::make_user(client, "alice");
  auto bob = testing::make_user(client, "bob");
  const std::string conv = testing::random_uuid();
  ASSERT_EQ(client.call("POST", "/conversations", conversation_body(conv, {"bob"}), alice.token).status, 200);
  const std::string messages = "/conversations/" + conv + "/messages";
  const std::string group_info = "/conversations/" + conv + "/group_info";

  // Bob is a member, so 404 means that no group info has been stored yet, not that he may not see
  // it.
  EXPECT_EQ(client.call("GET", group_info, std::nullopt, bob.token).status, 404);
  json info = json::object();
  info["epoch"] = 1;
  info["group_info"] = b64(to_bytes("group info at 1"));
  ASSERT_EQ(client.call("PUT", group_info, info, alice.token).status, 200);
  Answer got = client.call("GET", group_info, std::nullopt, bob.token);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body["epoch"], 1);
  EXPECT_EQ(unb64(got.body["group_info"]), to_bytes("group info at 1"));

  // A commit from an epoch the group has left is stale; two commits of one epoch: the first wins.
  Answer too_old = client.call("POST", messages, commit_body(to_bytes("c0"), 0), bob.token);
  // No commit has been posted so far. Storing group info at epoch 1 is enough to make a commit of
  // epoch 0 stale.
  EXPECT_EQ(too_old.status, 409);
  EXPECT_EQ(too_old.code(), "stale_epoch");
  EXPECT_EQ(client.call("POST", messages, commit_body(to_bytes("c1"), 1), alice.token).status, 200);
  // Bob's ciphertext differs from Alice's, but the epoch alone decides: hers came first, so his is
  // refused.
  Answer lost = client.call("POST", messages, commit_body(to_bytes("c1'"), 1), bob.token);
  EXPECT_EQ(lost.status, 409);
  EXPECT_EQ(lost.code(), "stale_epoch");
  EXPECT_EQ(client.call("POST", messages, commit_body(to_bytes("c2"), 2), bob.token).status, 200);
  // Two of the four commits were refused, and neither left a message behind.
  EXPECT_EQ(node.messages_of(conv).size(), 2u);

  info["epoch"] = 3;
  info["group_info"] = b64(to_bytes("group info at 3"));
  // A plain member may replace the group info, and the epoch may jump from 1 to 3. Going back to 2
  // is refused, even for the owner.
  ASSERT_EQ(client.call("PUT", group_info, info, bob.token).status, 200);
  info["epoch"] = 2;
  EXPECT_EQ(client.call("PUT", group_info, info, alice.token).code(), "stale_epoch");
  // The refused update must not have replaced what was stored, so the epoch is still 3.
  EXPECT_EQ(client.call("GET", group_info, std::nullopt, alice.token).body["epoch"], 3);
}

TEST(TestNodeConversations, ANonMemberIsRefused) {
  TestNode node;
  NodeClient client(node);
  auto alice = testing::make_user(client, "alice");
  auto bob = testing::make_user(client, "bob");
  auto mallory = testing::make_user(client, "mallory");
  const std::string conv = testing::random_uuid();
  ASSERT_EQ(client.call("POST", "/conversations", conversation_body(conv, {"bob"}), alice.token).status, 200);
  ASSERT_EQ(client.call("POST", "/conversations/" + conv + "/messages", message_body(to_bytes("secret")), alice.token).status,
            200);
  ASSERT_EQ(client.call("POST", "/conversations/" + conv + "/welcome", welcome_body(bob, to_bytes("w")), alice.token).status,
            200);
  const std::string base = "/conversations/" + conv;
  json info = json::object();
  // Epoch 9 is ahead of the group, so the refusal cannot be put down to a stale epoch.
  info["epoch"] = 9;
  info["group_info"] = b64(to_bytes("forged"));

  struct Case {
    std::string method;
    std::string path;
    std::optional<json> body;
  };
  // Mallory has a valid account, so these are 403 and not 401. The last entry names a conversation
  // that does not exist and gets the same 403, which keeps an outsider from learning which ids are
  // in use.
  const Case cases[] = {
      {"GET", base + "/messages?since=0", std::nullopt},
      {"POST", base + "/messages", message_body(to_bytes("spam"))},
      {"POST", base + "/messages", commit_body(to_bytes("commit"), 5)},
      {"GET", base + "/members", std::nullopt},
      {"GET", base + "/members/" + alice.user_id + "/role", std::nullopt},
      {"GET", base + "/group_info", std::nullopt},
      {"PUT", base + "/group_info", info},
      {"POST", base + "/welcome", welcome_body(mallory, to_bytes("w"))},
      {"GET", base + "/voice_encrypted", std::nullopt},
      {"GET", "/conversations/" + testing::random_uuid() + "/messages?since=0", std::nullopt},
  };
  for (const auto& c : cases) {
    Answer a = client.call(c.method, c.path, c.body, mallory.token);
    EXPECT_EQ(a.status, 403) << c.method << " " << c.path;
  }
  // Alice's message is still the sole one, so neither the refused post nor the refused commit was
  // stored.
  EXPECT_EQ(node.messages_of(conv).size(), 1u);
  // Asking for one's own role is answered for an outsider too, with a null role in place of a
  // refusal.
  EXPECT_EQ(client.call("GET", base + "/my_role", std::nullopt, mallory.token).body["role"], nullptr);
  EXPECT_EQ(client.call("GET", base + "/my_role", std::nullopt, alice.token).body["role"], "owner");
  EXPECT_EQ(client.call("GET", "/conversations/mine", std::nullopt, mallory.token).body, json::array());

  // Someone else's device: its welcomes stay hidden and cannot be acknowledged.
  Answer theirs =
      client.call("GET", "/conversations/pending_welcomes?device_id=" + bob.device_id, std::nullopt, mallory.token);
  EXPECT_EQ(theirs.status, 403);
  Answer bobs = client.call("GET", "/conversations/pending_welcomes?device_id=" + bob.device_id, std::nullopt, bob.token);
  ASSERT_EQ(bobs.body.size(), 1u);
  const std::string ack = "/conversations/pending_welcomes/" + std::to_string(bobs.body[0]["id"].get<std::int64_t>()) + "/ack";
  // For somebody else's welcome the answer is 404, the same as for one that is gone. Bob's
  // acknowledgement succeeds afterwards, so this attempt did not use the welcome up.
  EXPECT_EQ(client.call("POST", ack, std::nullopt, mallory.token).status, 404);
  EXPECT_EQ(client.call("POST", ack, std::nullopt, bob.token).status, 200);

  // A welcome goes only to an active device of the named user. A plain member sends it only to a
  // member; a moderator or the owner adds someone by sending it before registering them.
  json misaddressed = welcome_body(bob, to_bytes("w"));
  // The device exists but is Alice's, while the named user is Bob. The owner sends it, so the 404
  // comes from the mismatch and not from a missing right.
  misaddressed["recipient_device_id"] = alice.device_id;
  EXPECT_EQ(client.call("POST", base + "/welcome", misaddressed, alice.token).status, 404);
  // The same body is sent twice by different senders: Bob, a plain member, may not welcome an
  // outsider, while Alice as owner may.
  EXPECT_EQ(client.call("POST", base + "/welcome", welcome_body(mallory, to_bytes("w")), bob.token).status, 403);
  EXPECT_EQ(client.call("POST", base + "/welcome", welcome_body(mallory, to_bytes("w")), alice.token).status, 200);
}

}  // namespace conversations_test
}  // namespace ravik::testnode
