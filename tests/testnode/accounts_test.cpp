// Accounts on the test node: the OPRF evaluation, registration, password sign-in, the login
// challenge, token expiry, the identity key change and the deletion of an account.
#include <gtest/gtest.h>

#include "support/shared_data.h"
#include "testnode/node_test_client.h"

namespace ravik::testnode {
namespace accounts_test {

using testing::Answer;
using testing::b64;
using testing::json;
using testing::NodeClient;
using testing::unb64;

// Starts from an empty object, since a default json value is null and an empty list would then
// send null instead of {}. A key given twice keeps its last value.
json body_of(std::initializer_list<std::pair<const char*, json>> members) {
  json j = json::object();
  for (const auto& [k, v] : members) j[k] = v;
  return j;
}

// Each matching suite carries its own server key, and a node takes its key at construction, so
// every suite gets a node of its own. The evaluation depends only on that key and the blinded
// element, which is why the answer can be compared with the published one exactly.
TEST(TestNodeOprf, EvaluatesTheStandardVectors) {
  const json suites =
      json::parse(ravik::testing::read_file(ravik::testing::vectors_dir() / "oprf-ristretto255-sha512.json"));
  std::size_t checked = 0;
  for (const auto& suite : suites) {
    // Suites of another mode or group are skipped, as their expected outputs do not belong to this
    // evaluation.
    if (suite["mode"] != 0 || suite["identifier"] != "ristretto255-SHA512") continue;
    TestNodeOptions options;
    options.oprf_key = *from_hex(suite["skSm"].get<std::string>());
    TestNode node(options);
    NodeClient client(node);
    for (const auto& v : suite["vectors"]) {
      const Bytes blinded = *from_hex(v["BlindedElement"].get<std::string>());
      Answer a = client.call("POST", "/identity/oprf", body_of({{"blinded", b64(blinded)}, {"username", "anyone"}}));
      ASSERT_EQ(a.status, 200) << a.body.dump();
      EXPECT_EQ(to_hex(unb64(a.body["evaluated"])), v["EvaluationElement"].get<std::string>());
      ++checked;
    }
  }
  // Without this, a vectors file in which no suite passes the filter would let the test succeed
  // with nothing compared.
  EXPECT_GT(checked, 0u);
}

TEST(TestNodeOprf, RefusesWhatIsNotAGroupElement) {
  TestNode node;
  NodeClient client(node);
  Bytes non_canonical(32, 0xff);
  // In order: the encoding of the identity element, one byte too short, 32 bytes whose value lies
  // above the field prime, and one byte too long. Length alone would catch only the second and the
  // fourth.
  const Bytes cases[] = {Bytes(32, 0), Bytes(31, 1), non_canonical, Bytes(33, 0)};
  for (const auto& element : cases) {
    Answer a = client.call("POST", "/identity/oprf", body_of({{"blinded", b64(element)}, {"username", "alice"}}));
    EXPECT_EQ(a.status, 400) << to_hex(element);
  }
  // A body without the element at all gets the same 400 as a malformed one.
  Answer missing = client.call("POST", "/identity/oprf", body_of({{"username", "alice"}}));
  EXPECT_EQ(missing.status, 400);
}

// A bad key must stop the node from being constructed, rather than surface at the first
// evaluation. Of the keys here, 31 bytes are one short of a scalar, and 32 bytes of 0xff are a
// number far above the group order.
TEST(TestNodeOprf, RefusesAKeyThatIsNoScalar) {
  for (const Bytes& key : {Bytes(31, 1), Bytes(32, 0), Bytes(32, 0xff)}) {
    TestNodeOptions options;
    options.oprf_key = key;
    // The braces matter: TestNode(options) as a statement would declare a new variable called
    // options, built with the default constructor, and the key would never be tried.
    EXPECT_THROW(TestNode{options}, std::invalid_argument) << to_hex(key);
  }
}

TEST(TestNodeAccounts, PasswordSignInGivesTheSameIdentityEveryTime) {
  TestNode node;
  NodeClient client(node);
  const auto keys = client.password_identity("alice", "correct horse battery");
  ASSERT_EQ(client.register_account("alice", keys).status, 200);

  // Another device, another blind: the same key, so the login works.
  const auto again = client.password_identity("alice", "correct horse battery");
  EXPECT_EQ(again.public_key(), keys.public_key());
  auto login = client.login("alice", again);
  ASSERT_TRUE(login);
  // The id handed out at login must be the one the node itself keeps for the name.
  EXPECT_EQ(login->user_id, node.user_id_of("alice"));

  // A wrong password is a wrong key.
  const auto wrong = client.password_identity("alice", "correct horse battery!");
  EXPECT_NE(wrong.public_key(), keys.public_key());
  Answer refusal;
  // The node cannot tell a wrong password from any other wrong key: what it sees is a signature
  // that does not verify, hence bad_signature. The failed login leaves the node's answer in
  // refusal.
  EXPECT_FALSE(client.login("alice", wrong, &refusal));
  EXPECT_EQ(refusal.status, 401);
  EXPECT_EQ(refusal.code(), "bad_signature");
}

TEST(TestNodeAccounts, LooksUpKeysAndNames) {
  TestNode node;
  NodeClient client(node);
  const auto keys = testing::random_identity();
  ASSERT_EQ(client.register_account("bob.smith", keys).status, 200);

  Answer key = client.call("GET", "/identity/pubkey?username=bob.smith");
  ASSERT_EQ(key.status, 200);
  EXPECT_EQ(unb64(key.body["identity_pubkey"]), keys.public_key());
  // An unknown name is an error when its key is asked for, but an ordinary false when only its
  // existence is asked.
  EXPECT_EQ(client.call("GET", "/identity/pubkey?username=nobody").status, 404);

  EXPECT_EQ(client.call("GET", "/identity/exists?username=bob.smith").body, body_of({{"exists", true}}));
  // "bob" is a prefix of the registered "bob.smith", so this fails if names are matched by
  // anything less than the whole.
  EXPECT_EQ(client.call("GET", "/identity/exists?username=bob").body, body_of({{"exists", false}}));
}

TEST(TestNodeAccounts, RegistrationRefusals) {
  TestNode node;
  NodeClient client(node);
  const auto keys = testing::random_identity();
  ASSERT_EQ(client.register_account("carol", keys).status, 200);

  struct Case {
    std::string name;
    std::string code;
  };
  // The first name is refused because it is registered above, the others for their form. The
  // lengths sit outside the allowed range at both ends: 2 characters are too short and 33 too
  // long.
  const Case cases[] = {
      {"carol", "username_taken"},       {"ab", "username_too_short"}, {std::string(33, 'a'), "username_too_long"},
      {"Carol", "username_bad_char"},    {"-carol", "username_bad_edge"}, {"ca..rol", "username_double_separator"},
  };
  // Every attempt brings a new key, so a refusal can only come from the name.
  for (const auto& c : cases) {
    Answer a = client.register_account(c.name, testing::random_identity());
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(a.code(), c.code) << c.name;
  }
  // Keys that are not Ed25519 public keys (31 bytes; the identity point, of small order), and a
  // body without "invite".
  Bytes small_order(32, 0);
  // An Ed25519 public key is the y coordinate in little-endian order, so a first byte of 1 and
  // zeros after it mean y = 1, the identity point. It has the right length, and only a check of
  // the point itself can refuse it.
  small_order[0] = 1;
  for (const Bytes& bad : {Bytes(31, 7), small_order}) {
    // The invite is present here, though null, so that its absence cannot be what causes the 400.
    Answer a = client.call("POST", "/identity/register",
                           body_of({{"identity_pubkey", b64(bad)}, {"invite", nullptr}, {"username", "dave"}}));
    EXPECT_EQ(a.status, 400) << to_hex(bad);
  }
  Answer no_invite =
      client.call("POST", "/identity/register", body_of({{"identity_pubkey", b64(keys.public_key())}, {"username", "dave"}}));
  EXPECT_EQ(no_invite.status, 400);
  // None of the refused registrations may have left an account behind under the name.
  EXPECT_EQ(client.call("GET", "/identity/exists?username=dave").body["exists"], false);
}

TEST(TestNodeAccounts, AChallengeServesOneLoginAndSignsTheNonceBytes) {
  TestNode node;
  NodeClient client(node);
  const auto keys = testing::random_identity();
  ASSERT_EQ(client.register_account("erin", keys).status, 200);

  Answer c = client.call("POST", "/identity/challenge", body_of({{"username", "erin"}}));
  ASSERT_EQ(c.status, 200);
  // Signing the base64 text instead of the bytes is refused, and spends the challenge.
  const std::string nonce_text = c.body["nonce"].get<std::string>();
  // The signature is made with the right key, so the 401 is due to the signed message alone.
  Answer over_text = client.call(
      "POST", "/identity/login",
      body_of({{"challenge_id", c.body["challenge_id"]}, {"signature", b64(crypto::sign_with_identity(keys, as_bytes(nonce_text)))}}));
  EXPECT_EQ(over_text.status, 401);
  // This is the signature that would have been accepted at first: right key, decoded nonce. The
  // code unknown_challenge rather than bad_signature shows that the failed attempt used the
  // challenge up.
  Answer reused = client.call(
      "POST", "/identity/login",
      body_of({{"challenge_id", c.body["challenge_id"]}, {"signature", b64(crypto::sign_with_identity(keys, unb64(c.body["nonce"])))}}));
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(reused.code(), "unknown_challenge");

  EXPECT_EQ(client.call("POST", "/identity/challenge", body_of({{"username", "nobody"}})).status, 404);
  // The spent challenge must not lock the account: a login from the start still works.
  EXPECT_TRUE(client.login("erin", keys));
}

TEST(TestNodeAccounts, ExpiredTokensAreRefusedUntilTheNextLogin) {
  TestNode node;
  NodeClient client(node);
  auto alice = testing::make_user(client, "alice");

  // No token, an unknown token and a valid one, in that order; the last shows that the token
  // worked before it is expired below.
  EXPECT_EQ(client.call("GET", "/devices").status, 401);
  EXPECT_EQ(client.call("GET", "/devices", std::nullopt, std::string("not-a-token")).status, 401);
  EXPECT_EQ(client.call("GET", "/devices", std::nullopt, alice.token).status, 200);

  node.expire_tokens("alice");
  Answer expired = client.call("GET", "/devices", std::nullopt, alice.token);
  EXPECT_EQ(expired.status, 401);
  // The code is checked as well as the status, because a missing token is also answered 401.
  EXPECT_EQ(expired.code(), "token_expired");

  auto again = client.login("alice", alice.keys);
  ASSERT_TRUE(again);
  EXPECT_EQ(client.call("GET", "/devices", std::nullopt, again->token).status, 200);
  // The new login must not bring the old token back to life; only the token it returned counts.
  EXPECT_EQ(client.call("GET", "/devices", std::nullopt, alice.token).status, 401);
}

TEST(TestNodeAccounts, KeyChangeEndsTheOtherSignIns) {
  TestNode node;
  NodeClient client(node);
  auto alice = testing::make_user(client, "alice");
  // A second sign-in of the same account, which takes no part in the change; its token is used
  // below to see how the other sessions end.
  auto other_login = client.login("alice", alice.keys);
  ASSERT_TRUE(other_login);

  const auto new_keys = testing::random_identity();
  // Both the old and the new key sign these same bytes, which tie the new key to the account's
  // address.
  const Bytes input = common::key_change_signing_input(as_bytes(client.address_of("alice")), new_keys.public_key());
  // Each argument picks who signs one of the three proofs, while the new key, the device and the
  // token stay the same. A call with one wrong signer therefore tests that one proof.
  auto change = [&](const crypto::IdentityKeys& old_signer, const crypto::IdentityKeys& new_signer,
                    const crypto::IdentityKeys& cert_signer) {
    return client.call(
        "POST", "/identity/change_key",
        body_of({{"device_cert", b64(client.device_cert("alice", cert_signer, alice.device_key.public_key))},
                 {"device_id", alice.device_id},
                 {"new_identity_pubkey", b64(new_keys.public_key())},
                 {"new_signature", b64(crypto::sign_with_identity(new_signer, input))},
                 {"old_signature", b64(crypto::sign_with_identity(old_signer, input))}}),
        alice.token);
  };
  const auto stranger = testing::random_identity();
  EXPECT_EQ(change(stranger, new_keys, new_keys).status, 403);  // not signed by the account
  EXPECT_EQ(change(alice.keys, stranger, new_keys).status, 403);  // the new key did not sign
  EXPECT_EQ(change(alice.keys, new_keys, alice.keys).status, 400);  // certificate by the old key
  // This also proves that the three refusals changed nothing: had one of them replaced the key,
  // the old key's signature would no longer be accepted here.
  Answer changed = change(alice.keys, new_keys, new_keys);
  ASSERT_EQ(changed.status, 200);
  ASSERT_TRUE(changed.body["token"].is_string());
  const std::string new_token = changed.body["token"].get<std::string>();

  EXPECT_EQ(unb64(client.call("GET", "/identity/pubkey?username=alice").body["identity_pubkey"]), new_keys.public_key());
  // The session that changed the key goes on with the reply's token (its old one has expired,
  // which a re-login mends); the other one learns why it ended.
  EXPECT_EQ(client.call("GET", "/devices", std::nullopt, new_token).status, 200);
  Answer old_token = client.call("GET", "/devices", std::nullopt, alice.token);
  EXPECT_EQ(old_token.status, 401);
  EXPECT_EQ(old_token.code(), "token_expired");
  Answer ended = client.call("GET", "/devices", std::nullopt, other_login->token);
  EXPECT_EQ(ended.status, 401);
  EXPECT_EQ(ended.code(), "account_key_changed");
  Answer refusal;
  // The old key gets a code of its own here, unlike a key the account never had, which is answered
  // bad_signature.
  EXPECT_FALSE(client.login("alice", alice.keys, &refusal));
  EXPECT_EQ(refusal.code(), "account_key_changed");
  EXPECT_TRUE(client.login("alice", new_keys));

  // The device's new certificate is the one others now see.
  Answer devices = client.call("GET", "/users/alice/devices", std::nullopt, new_token);
  // Has to stop the test when it fails, since the first entry is read next.
  ASSERT_EQ(devices.body.size(), 1u);
  // The device key is still the one from before the change; only the identity key that certifies
  // it is new.
  EXPECT_TRUE(crypto::ed25519::verify(
      new_keys.public_key(), common::device_cert_signing_input(as_bytes(client.address_of("alice")), alice.device_key.public_key),
      unb64(devices.body[0]["cert"])));
}

TEST(TestNodeAccounts, DeletionNeedsTheAccountsOwnSignatureAndFreesTheName) {
  TestNode node;
  NodeClient client(node);
  auto alice = testing::make_user(client, "alice");
  auto bob = testing::make_user(client, "bob");
  // A conversation shared with Bob makes the effect on memberships visible, both after the
  // refusals and after the deletion.
  const std::string conv = testing::random_uuid();
  ASSERT_EQ(client.call("POST", "/conversations", testing::conversation_body(conv, {"bob"}), alice.token).status, 200);
  // The statement names the user id being deleted, so the signer, the account named and the token
  // can each be made wrong on their own.
  const auto deletion = [&](const crypto::IdentityKeys& signer, const std::string& user_id, const std::string& token) {
    const Bytes statement = common::account_deletion_statement(user_id);
    return client.call("POST", "/account/delete", body_of({{"signature", b64(crypto::sign_with_identity(signer, statement))}}),
                       token);
  };
  struct Refusal {
    const char* why;
    Answer answer;
    int status;
  };
  // The requests are sent while this array is being filled, in the order written, so all four are
  // over before the first status is compared. A signature that does not match gives 403, while 10
  // bytes that cannot be a signature give 400.
  const Refusal refusals[] = {
      {"signed by another key", deletion(bob.keys, alice.user_id, alice.token), 403},
      {"statement of another account", deletion(alice.keys, bob.user_id, alice.token), 403},
      {"no token", deletion(alice.keys, alice.user_id, ""), 401},
      {"not a signature", client.call("POST", "/account/delete", body_of({{"signature", b64(Bytes(10, 1))}}), alice.token),
       400},
  };
  for (const auto& r : refusals) EXPECT_EQ(r.answer.status, r.status) << r.why;
  // The refused requests must not have removed anyone; without this check, an early removal of
  // Alice would go unnoticed below.
  ASSERT_EQ(node.members_of(conv), (std::vector<std::string>{"alice", "bob"}));

  ASSERT_EQ(deletion(alice.keys, alice.user_id, alice.token).status, 200);
  EXPECT_EQ(client.call("GET", "/devices", std::nullopt, alice.token).status, 401);
  EXPECT_EQ(client.call("GET", "/identity/pubkey?username=alice").status, 404);
  EXPECT_EQ(client.call("GET", "/identity/exists?username=alice").body["exists"], false);
  EXPECT_FALSE(client.login("alice", alice.keys));
  // Deleting the account takes it out of its conversations too, and the conversation stays for
  // Bob.
  EXPECT_EQ(node.members_of(conv), std::vector<std::string>{"bob"});
  EXPECT_EQ(client.call("GET", "/users/alice/devices", std::nullopt, bob.token).status, 404);
  // Bob is untouched, and the name can be taken anew by another key.
  EXPECT_EQ(client.call("GET", "/devices", std::nullopt, bob.token).status, 200);
  auto again = testing::make_user(client, "alice");
  // The name is the same but the user id must be new, so that nothing tied to the old id passes to
  // the new holder.
  EXPECT_NE(again.user_id, alice.user_id);
}

TEST(TestNodeAccounts, DoNotDisturbIsKeptPerAccount) {
  TestNode node;
  NodeClient client(node);
  auto alice = testing::make_user(client, "alice");
  // The whole body is compared: an account that never set a time gets the member with null, not an
  // empty object.
  EXPECT_EQ(client.call("GET", "/account/dnd", std::nullopt, alice.token).body, body_of({{"until", nullptr}}));
  ASSERT_EQ(client.call("PUT", "/account/dnd", body_of({{"until", "2030-01-01T08:00:00Z"}}), alice.token).status, 200);
  EXPECT_EQ(client.call("GET", "/account/dnd", std::nullopt, alice.token).body["until"], "2030-01-01T08:00:00Z");
  // Null is how the setting is cleared; there is no separate request for it here.
  ASSERT_EQ(client.call("PUT", "/account/dnd", body_of({{"until", nullptr}}), alice.token).status, 200);
  EXPECT_EQ(client.call("GET", "/account/dnd", std::nullopt, alice.token).body["until"], nullptr);
}

TEST(TestNodeAccounts, InfoNamesTheNode) {
  TestNodeOptions options;
  options.server_name = "node.test";
  TestNode node(options);
  NodeClient client(node);
  Answer a = client.call("GET", "/info");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["server_name"], "node.test");
  // These members only have to be present and be strings, as the test sets none of them. Looking
  // with contains first matters, because operator[] on a json object that can be changed adds a
  // missing key.
  for (const char* key : {"name", "version", "min_client_version", "install_url"}) {
    EXPECT_TRUE(a.body.contains(key) && a.body[key].is_string()) << key;
  }
}

}  // namespace accounts_test
}  // namespace ravik::testnode
