/*
 * Runs whole client sessions against an in-process test node and checks both what the client
 * returns and what the node recorded. Each test signs in through the fixture or calls
 * connect_profile directly, performs session operations, then compares ids, stored keys and
 * request counts. Successful steps are unwrapped with must, while expected failures go through
 * run_async so the error can be inspected. Request counts taken before an operation show whether
 * it contacted the node at all.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/net/endpoints_devices.h"
#include "core/net/endpoints_identity.h"
#include "core/net/endpoints_node_info.h"
#include "i18n/i18n.h"
#include "session_support.h"

namespace ravik::session::testing {
namespace session_test {

using ravik::testing::run_async;
using ravik::testing::TempDir;

// GoogleTest builds a new fixture for each test, so every test starts with its own node, request
// log and directory. Absolute counts such as two registrations rely on that.
class SessionTest : public ::testing::Test {
 protected:
  asio::any_io_executor blocking() { return exec_.blocking(); }
  // For sign-ins that have to succeed, since must unwraps the result. Tests that expect a refusal
  // call connect_profile themselves and keep the error.
  SessionPtr connect(const std::string& user, const fs::path& dir, const crypto::IdentityKeys& keys,
                     bool allow_reset = false) {
    return must(connect_profile(blocking(), node_.address(), user, dir, keys, allow_reset));
  }

  // Members are destroyed in reverse order, so the executor declared first outlives the node and
  // the directory. Sessions are locals of the test body and let go of their handles before any of
  // these.
  Executor exec_{1, 2};
  testnode::TestNode node_;
  TempDir dir_;
};

// Reduces an operation without a value to success or failure, for checks where the error text does
// not matter.
bool must_ok(AsyncResult<void> op) { return run_async(std::move(op), 30s).has_value(); }

// std::search returns the end iterator when the needle does not occur, so reaching the end means
// not found.
bool contains_bytes(const Bytes& haystack, std::string_view needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

TEST_F(SessionTest, RegistersSignsInAgainFromTheSavedProfileAndExchangesMessages) {
  const auto alice_keys = random_identity();
  // Bob's identity comes from his password through the node's OPRF.
  net::NodeApi api = net::node_api_base(node_.address());
  // The same password is put through the node again further down, and bob must come out with the
  // same identity for his saved profile to fit.
  const auto bob_keys = must(net::password_identity(api, "bob", "correct horse battery"));

  SessionPtr alice = connect("alice", dir_.path() / "alice", alice_keys);
  SessionPtr bob = connect("bob", dir_.path() / "bob", bob_keys);
  EXPECT_EQ(alice->user_id.to_string(), node_.user_id_of("alice"));
  EXPECT_EQ(bob->user_id.to_string(), node_.user_id_of("bob"));
  EXPECT_EQ(alice->node_host, node_.server_name());
  EXPECT_EQ(alice->files_dir, dir_.path() / "alice" / "files");
  // File work runs on the profile's blocking pool, never on the coroutine workers.
  EXPECT_TRUE(alice->file_pool == alice->store->pool()->blocking());
  // One registration each for alice and bob. The count is checked again after the second sign-in,
  // where it must still be 2.
  EXPECT_EQ(count_requests(node_, "POST", "/v1/identity/register"), 2u);
  // The ids are copied out because the sessions are dropped before the comparison.
  const common::Uuid alice_device = alice->device_id;
  const common::Uuid bob_device = bob->device_id;
  auto offer = must(store::kv_get(*alice->store, "history_offer"));
  EXPECT_EQ(offer, Bytes(1, 0x01));

  // Sign in again from the saved profiles: same device, same MLS signer, no new registration.
  const Bytes alice_signer = alice->mls.signature_key;
  // Both handles are released first, so the profiles are reopened from their directories and not
  // while these sessions are still held here.
  alice.reset();
  bob.reset();
  const auto bob_again = must(net::password_identity(api, "bob", "correct horse battery"));
  alice = connect("alice", dir_.path() / "alice", alice_keys);
  bob = connect("bob", dir_.path() / "bob", bob_again);
  EXPECT_EQ(alice->device_id, alice_device);
  EXPECT_EQ(bob->device_id, bob_device);
  EXPECT_EQ(alice->mls.signature_key, alice_signer);
  EXPECT_EQ(count_requests(node_, "POST", "/v1/identity/register"), 2u);
  EXPECT_EQ(alice->user_id.to_string(), node_.user_id_of("alice"));

  const common::Uuid conv = random_conversation_id();
  must(start_direct(alice, bob, conv));

  const std::int64_t first = must(send_message(alice, conv, "hello bob, the secret word is parsnip")).id;
  auto got = must(fetch_locked(bob, conv));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, first);
  EXPECT_EQ(got[0].sender_user_id, alice->user_id);
  EXPECT_EQ(got[0].text, "hello bob, the secret word is parsnip");

  const std::int64_t reply = must(send_message(bob, conv, "hello alice, turnip")).id;
  must(send_message(bob, conv, "second line"));
  got = must(fetch_locked(alice, conv));
  // Alice's fetch returns bob's two messages in sending order and leaves out her own earlier one.
  EXPECT_EQ(texts_of(got), (std::vector<std::string>{"hello alice, turnip", "second line"}));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].id, reply);
  EXPECT_EQ(got[0].sender_user_id, bob->user_id);

  // Both histories hold the conversation in id order; the node only ever saw ciphertext.
  auto alice_rows = must(history_of(alice, conv));
  auto bob_rows = must(history_of(bob, conv));
  // One message from alice plus two from bob make 3 rows on each side: a sender's own messages are
  // in the history although a fetch does not return them.
  ASSERT_EQ(alice_rows.size(), 3u);
  ASSERT_EQ(bob_rows.size(), 3u);
  EXPECT_EQ(alice_rows[0].text, "hello bob, the secret word is parsnip");
  EXPECT_EQ(alice_rows[0].sender_user_id, alice->user_id.to_string());
  EXPECT_EQ(bob_rows[2].text, "second line");
  for (const auto& m : node_.messages_of(conv.to_string())) {
    EXPECT_FALSE(contains_bytes(m.ciphertext, "parsnip"));
    EXPECT_FALSE(contains_bytes(m.ciphertext, "turnip"));
    EXPECT_FALSE(contains_bytes(m.ciphertext, "second line"));
  }
  for (const auto& r : node_.requests()) {
    EXPECT_EQ(r.body.find("parsnip"), std::string::npos) << r.target;
  }

  // Nothing new: nothing returned, nothing stored twice.
  EXPECT_TRUE(must(fetch_locked(bob, conv)).empty());
  EXPECT_EQ(must(history_of(bob, conv)).size(), 3u);
}

// The second sign-in uses an empty directory, so nothing saved by the first profile takes part and
// the differing key decides.
TEST_F(SessionTest, AKeyThatIsNotTheAccountsIsRefusedAtLogin) {
  SessionPtr alice = connect("alice", dir_.path() / "alice", random_identity());
  ASSERT_TRUE(alice);
  // Another key for the same name: registration is attempted and refused by the node.
  auto r = run_async(connect_profile(blocking(), node_.address(), "alice", dir_.path() / "other", random_identity(),
                                     false),
                     30s);
  EXPECT_FALSE(r.has_value());
}

TEST_F(SessionTest, AfterTheSessionEndsNoThreadKeepsASigningKey) {
  SessionPtr alice = connect("alice", dir_.path() / "alice", random_identity());
  SessionPtr bob = connect("bob", dir_.path() / "bob", random_identity());
  const common::Uuid conv = random_conversation_id();
  ASSERT_TRUE(must_ok(start_direct(alice, bob, conv)));
  ASSERT_TRUE(run_async(send_message(alice, conv, "signed on the executor"), 30s).has_value());
  // The count must be above zero here, otherwise the zero after the sessions end would prove
  // nothing.
  EXPECT_GT(crypto::ed25519::prepared_keys_held(), 0u);
  // The count takes no session argument, so both sessions are ended before it is read. Their
  // pointers are still held, which shows that end() drops the keys without waiting for
  // destruction.
  alice->end();
  bob->end();
  EXPECT_EQ(crypto::ed25519::prepared_keys_held(), 0u);
}

TEST_F(SessionTest, AnAddressWithAUserNameAndPasswordIsRefusedAndThePasswordNeverSent) {
  const std::string plain = node_.address();
  // Cuts the scheme off the node's address and puts it back with the user name and password in
  // front of the host, so the address still leads to the running node.
  const std::string with_userinfo = "http://user:secret-pw@" + plain.substr(std::string("http://").size());
  const std::size_t before = node_.requests().size();
  auto r = run_async(connect_profile(blocking(), with_userinfo, "alice", dir_.path() / "alice", random_identity(),
                                     false),
                     30s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), tr("core-node-address-userinfo"));
  // An unchanged count shows that the refusal happened before anything was sent.
  EXPECT_EQ(node_.requests().size(), before);
  // Whatever still reaches the node through that address, as the node-info check before
  // sign-in does, carries neither the name nor the password.
  EXPECT_TRUE(run_async(net::api_get_info(net::node_api_base(with_userinfo)), 30s).has_value());
  for (const testnode::Request& req : node_.requests()) {
    EXPECT_EQ(req.raw_head.find("secret-pw"), std::string::npos) << req.raw_head;
    // HTTP clients can turn such an address into a Basic Authorization header. The password would
    // be base64 encoded there and the plain text search would miss it, so the header must be
    // absent altogether.
    EXPECT_FALSE(req.header("Authorization").has_value()) << req.raw_head;
  }
}

TEST_F(SessionTest, TheStoredDeviceIdMustBeSixteenBytes) {
  // The store is opened directly to plant the bad value before finish_connect reads it. 15 bytes
  // is one short of a UUID.
  auto st = must(open_profile_store(blocking(), dir_.path() / "p"));
  must(store::kv_put(*st, "device_id", Bytes(15, 0x11)));
  auto r = run_async(finish_connect(node_.address(), "carol", dir_.path() / "p", std::nullopt, random_identity(), st,
                                    true),
                     30s);
  ASSERT_FALSE(r.has_value());
  // The malformed id must stop the sign-in, not be quietly replaced by registering a new device.
  EXPECT_EQ(count_requests(node_, "POST", "/v1/devices"), 0u);
}

TEST_F(SessionTest, SendingWithoutTheGroupFailsBeforeAnyRequest) {
  SessionPtr alice = connect("alice", dir_.path() / "alice", random_identity());
  // Taken after sign-in, so only requests made by the send itself could change it.
  const std::size_t before = node_.requests().size();
  auto r = run_async(send_message(alice, random_conversation_id(), "lost"), 30s);
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(node_.requests().size(), before);
}

TEST_F(SessionTest, ARevokedDeviceIsReplacedOnceWhenAllowed) {
  const auto keys = random_identity();
  const fs::path dir = dir_.path() / "alice";
  SessionPtr alice = connect("alice", dir, keys);
  const common::Uuid old_device = alice->device_id;
  const Bytes old_signer = alice->mls.signature_key;
  // Deletes the device at the node only. The profile on disk still names it, which is the state
  // the next sign-ins start from.
  must(net::api_delete_device(alice->api, alice->token, old_device));
  alice.reset();

  // Without permission the profile is told to sign in again; the node's error stays out.
  auto refused = run_async(connect_profile(blocking(), node_.address(), "alice", dir, keys, false), 30s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), std::string(tr("core-finish-connect-1")));

  alice = connect("alice", dir, keys, true);
  EXPECT_NE(alice->device_id, old_device);
  EXPECT_NE(alice->mls.signature_key, old_signer);
  auto stored_id = must(store::kv_get(*alice->store, "device_id"));
  // The saved id must be the new one, or the next start would present the revoked device again.
  EXPECT_EQ(stored_id, Bytes(alice->device_id.bytes.begin(), alice->device_id.bytes.end()));
  EXPECT_EQ(must(store::kv_get(*alice->store, "history_transfer_request")), Bytes());
  // The replacement device gets the same 0x01 mark that a newly registered profile has in the
  // first test.
  EXPECT_EQ(must(store::kv_get(*alice->store, "history_offer")), Bytes(1, 0x01));
  // The new device is registered with a certificate the node accepted.
  auto devices = must(net::api_get_user_devices(alice->api, alice->token, "alice"));
  // Exactly one entry: the revoked device is gone and the replacement was registered once.
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, alice->device_id);
}

TEST_F(SessionTest, TheCurrentSecretIsThePhraseOrThePassword) {
  net::NodeApi api = net::node_api_base(node_.address());
  const auto keys = must(net::password_identity(api, "dora", "a long enough password"));
  SessionPtr dora = connect("dora", dir_.path() / "dora", keys);
  // The phrase encodes the keys derived from the password, so both secrets stand for the same
  // identity.
  const std::string phrase = *crypto::to_mnemonic(keys);

  const std::size_t before = count_requests(node_, "POST", "/v1/identity/oprf");
  EXPECT_TRUE(must_ok(verify_current_secret(dora, phrase)));
  // The phrase is checked without asking the node, while the password below costs exactly one OPRF
  // request.
  EXPECT_EQ(count_requests(node_, "POST", "/v1/identity/oprf"), before);
  EXPECT_TRUE(must_ok(verify_current_secret(dora, "a long enough password")));
  EXPECT_EQ(count_requests(node_, "POST", "/v1/identity/oprf"), before + 1);
  EXPECT_FALSE(must_ok(verify_current_secret(dora, "a wrong long password")));
  // Nine characters fail with a specific error text, whereas for the longer wrong password only
  // the failure is checked.
  auto short_one = run_async(verify_current_secret(dora, "ninechars"), 30s);
  ASSERT_FALSE(short_one.has_value());
  EXPECT_EQ(short_one.error().text(), std::string(tr("core-verify-current-secret-1")));
}

}  // namespace session_test
}  // namespace ravik::session::testing
