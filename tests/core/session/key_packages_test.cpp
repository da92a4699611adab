/*
 * Publishes MLS key packages from test devices, claims them for new and existing groups, and posts
 * Welcomes to the devices claimed. Uploads are checked from two sides: what the test node received
 * and kept, and whether the session's saved MLS state matches its memory. Claims share a list of
 * known signature keys that grows as devices are taken, which is how a device is kept from being
 * invited twice. Devices start with nothing published, so each test uploads exactly the packages
 * it wants claimed, and the order of uploads and claims decides the outcome.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/session/groups.h"
#include "i18n/i18n.h"
#include "session_support.h"

namespace ravik::session::testing {
namespace key_packages_test {

using ravik::testing::run_async;

// Claims for an existing group run under mls_lock, held in the coroutine frame until the claim is
// done. The tests call the new-group claim without it.
AsyncResult<ClaimedDevices> claim_for_group_locked(SessionPtr s, common::Uuid conv, std::string user) {
  auto guard = co_await s->mls_lock.lock();
  auto claiming = claim_key_packages_for_group(s, conv, std::move(user));
  co_return co_await std::move(claiming);
}

class KeyPackagesTest : public DevicesTest {
 protected:
  // Hides the base version and passes 0 as its third argument, so a new device has no key package
  // on the node. The counts below rely on this: one upload gives exactly 1.
  SessionPtr device(const std::string& user, const std::string& profile) {
    return DevicesTest::device(user, profile, 0);
  }
  // Turns the outcome into text, with "no error" for success, so a test can compare a failure with
  // an exact message or merely require that there was one.
  std::string claim_error(SessionPtr s, std::string user, KnownSignatureKeys known) {
    auto r = run_async(claim_device_key_packages(s, std::move(user), std::move(known)), 30s);
    return r.has_value() ? std::string("no error") : r.error().text();
  }
  // Gives a fresh, empty list each time. It is shared because the claim appends to it, so passing
  // the same pointer again carries over what was taken earlier.
  static KnownSignatureKeys none() { return std::make_shared<std::vector<Bytes>>(); }
};

TEST_F(KeyPackagesTest, AnUploadAfterA401SendsTheSameBytesAgainAndSavesTheStorageOnce) {
  SessionPtr alice = device("alice", "alice");
  // The first post is answered with 401 and the second goes out after a new login, hence two
  // recorded requests but a single stored key package.
  node_.expire_tokens("alice");
  must(upload_key_packages(alice));
  EXPECT_EQ(node_.key_packages_of(alice->device_id.to_string()), 1u);
  std::vector<std::string> bodies;
  for (const auto& r : node_.requests()) {
    if (r.method == "POST" && r.path == "/v1/key_packages") bodies.push_back(r.body);
  }
  ASSERT_EQ(bodies.size(), 2u);
  // Equal bodies show that the key package was made once and resent. A second one would carry new
  // keys, and the private keys of the first would be left over.
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_EQ(must(stored_mls_state(alice)),
            mls::encode_storage_snapshot(alice->mls.provider->storage));
}

// The private keys are written before the key package leaves: a store that cannot write sends
// nothing, and a post that fails, whether or not the node kept the key package, leaves them
// saved for a Welcome the node may yet hand out.
TEST_F(KeyPackagesTest, TheKeysAreKeptBeforeTheKeyPackageIsPosted) {
  SessionPtr alice = device("alice", "alice");
  // The failing write comes before the post and ends the upload, so the node's count stays at 0.
  alice->store->fail_next_writes("", 1);
  EXPECT_FALSE(run_async(upload_key_packages(alice), 30s).has_value());
  EXPECT_EQ(node_.key_packages_of(alice->device_id.to_string()), 0u);

  // The node now answers 500 and keeps nothing, yet the saved state must equal the one in memory:
  // the keys were written before the answer was known.
  node_.fail_path("/v1/key_packages", 1, 500);
  EXPECT_FALSE(run_async(upload_key_packages(alice), 30s).has_value());
  EXPECT_EQ(node_.key_packages_of(alice->device_id.to_string()), 0u);
  EXPECT_EQ(must(stored_mls_state(alice)), mls::encode_storage_snapshot(alice->mls.provider->storage));

  // The node stores it and its answer is a server failure.
  const auto before = must(stored_mls_state(alice));
  // The `after` hook runs once the node has handled the request and replaces just the answer. The
  // node therefore holds the key package while the client sees 503.
  testnode::RequestHook hook;
  hook.after = [](const testnode::Request& req, testnode::Reply& reply) {
    if (req.method == "POST" && req.path == "/v1/key_packages") reply = testnode::Reply{.status = 503};
  };
  node_.set_request_hook(std::move(hook));
  EXPECT_FALSE(run_async(upload_key_packages(alice), 30s).has_value());
  node_.set_request_hook({});
  EXPECT_EQ(node_.key_packages_of(alice->device_id.to_string()), 1u);
  // A changed snapshot proves that this attempt's new keys were saved, and the next check that
  // nothing in memory is missing from the store. The node's count is 1 because the two earlier
  // attempts left nothing there.
  EXPECT_NE(must(stored_mls_state(alice)), before);
  EXPECT_EQ(must(stored_mls_state(alice)), mls::encode_storage_snapshot(alice->mls.provider->storage));
}

TEST_F(KeyPackagesTest, AClaimTakesEachSignatureKeyOnceAndFailsWhenNoDeviceIsLeft) {
  SessionPtr alice = device("alice", "alice");
  SessionPtr bob1 = device("bob", "bob1");
  SessionPtr bob2 = device("bob", "bob2");
  // Two rounds of uploads leave two key packages per device. The claim must still return 2 entries
  // and not 4, one for each signature key, in the order the devices first published.
  must(upload_key_packages(bob1));
  must(upload_key_packages(bob2));
  must(upload_key_packages(bob1));
  must(upload_key_packages(bob2));

  KnownSignatureKeys known = none();
  auto first = must(claim_device_key_packages(alice, "bob", known));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].username, "bob");
  EXPECT_EQ(first[0].device_id, bob1->device_id);
  EXPECT_EQ(first[1].device_id, bob2->device_id);
  // The caller's list was filled in place with the keys just taken, which is what makes the second
  // claim come up empty.
  EXPECT_EQ(*known, (std::vector<Bytes>{bob1->mls.signature_key, bob2->mls.signature_key}));

  // The same list again: both of bob's devices are known, so nobody can be invited.
  const std::string want = format_message(i18n::current_language(), "core-claim-device-key-packages-1",
                                          {{"username", std::string("bob")}});
  EXPECT_EQ(claim_error(alice, "bob", known), want);
  // The failed claim added nothing: still 2 keys, with no duplicates.
  EXPECT_EQ(known->size(), 2u);
}

TEST_F(KeyPackagesTest, OwnClaimsNeverFailWhileAnotherUsersRefusalIsTheError) {
  SessionPtr alice = device("alice", "alice");
  // Nothing published: the node says there are none.
  EXPECT_TRUE(must(claim_device_key_packages(alice, "alice", none())).empty());
  // Contrast with the line above: finding nothing for the own account gives an empty list, but for
  // another user it is an error.
  EXPECT_NE(claim_error(alice, "nobody", none()), "no error");
  // The own-account test is exact: "Alice" is somebody else, whose claim fails.
  EXPECT_NE(claim_error(alice, "Alice", none()), "no error");
  SessionPtr bob = device("bob", "bob");
  const std::string hint = format_message(i18n::current_language(), "core-no-key-packages-hint-1",
                                          {{"username", std::string("bob")}});
  // Bob exists but has published nothing, which gives the hint text. When he has packages and all
  // of them are passed over, the error is the other message, "core-claim-device-key-packages-1".
  EXPECT_EQ(claim_error(alice, "bob", none()), hint);
}

TEST_F(KeyPackagesTest, AKeyPackageWhoseDeviceTheIdentityKeyDoesNotVouchForIsNeverTaken) {
  SessionPtr alice = device("alice", "alice");
  SessionPtr bob1 = device("bob", "bob1");
  SessionPtr bob2 = device("bob", "bob2");
  must(upload_key_packages(bob1));
  must(upload_key_packages(bob2));
  // Damaged after the upload and before the first claim, so alice meets the bad certificate
  // without having accepted bob2 earlier. The claim then skips bob2 and still succeeds with bob1.
  ASSERT_TRUE(node_.corrupt_device_cert(bob2->device_id.to_string()));
  auto claimed = must(claim_device_key_packages(alice, "bob", none()));
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed[0].device_id, bob1->device_id);

  // With no vouched device left the claim fails like one with nothing to claim. (Carol asks:
  // alice's session remembers bob1 as vouched for already.)
  SessionPtr carol = device("carol", "carol");
  ASSERT_TRUE(node_.corrupt_device_cert(bob1->device_id.to_string()));
  // Fresh packages for both devices, so the failure comes from the certificates and not from a
  // node with nothing to hand out.
  must(upload_key_packages(bob1));
  must(upload_key_packages(bob2));
  EXPECT_EQ(claim_error(carol, "bob", none()),
            format_message(i18n::current_language(), "core-claim-device-key-packages-1",
                           {{"username", std::string("bob")}}));
}

TEST_F(KeyPackagesTest, ANewGroupClaimsTheNamedUsersThenTheOwnOtherDevicesButNeverThisOne) {
  SessionPtr alice1 = device("alice", "alice1");
  SessionPtr alice2 = device("alice", "alice2");
  SessionPtr bob = device("bob", "bob");
  SessionPtr carol = device("carol", "carol");
  for (const SessionPtr& s : {alice1, alice2, bob, carol}) must(upload_key_packages(s));
  auto claimed = must(claim_key_packages_for_new_group(alice1, {"carol", "bob"}));
  // The order is part of the contract: users as named in the call, carol before bob, then the
  // caller's other devices. The key packages match in number, 3 for 3 recipients.
  EXPECT_EQ(claimed.recipients, (std::vector<WelcomeRecipient>{
                                    {"carol", carol->device_id}, {"bob", bob->device_id}, {"alice", alice2->device_id}}));
  EXPECT_EQ(claimed.key_packages.size(), 3u);
  // This device's own key package stays on the node.
  EXPECT_EQ(node_.key_packages_of(alice1->device_id.to_string()), 0u);
}

TEST_F(KeyPackagesTest, AnAccountWithOneDeviceAddsNoOwnRecipient) {
  SessionPtr alice = device("alice", "alice");
  SessionPtr bob = device("bob", "bob");
  must(upload_key_packages(bob));
  // Alice has published nothing, so her own account adds nobody, and this is not an error for the
  // group.
  auto claimed = must(claim_key_packages_for_new_group(alice, {"bob"}));
  EXPECT_EQ(claimed.recipients, (std::vector<WelcomeRecipient>{{"bob", bob->device_id}}));
}

TEST_F(KeyPackagesTest, AClaimForAGroupSkipsTheDevicesAlreadyInIt) {
  SessionPtr alice = device("alice", "alice");
  SessionPtr bob1 = device("bob", "bob1");
  SessionPtr bob2 = device("bob", "bob2");
  must(upload_key_packages(bob1));
  const common::Uuid conv = must(start_group_conversation(alice, {"bob"}, false));
  // Bob1 publishes again after it has joined, so it is left out for being in the group and not for
  // lack of a key package.
  must(upload_key_packages(bob1));
  must(upload_key_packages(bob2));
  auto claimed = must(claim_for_group_locked(alice, conv, "bob"));
  EXPECT_EQ(claimed.recipients, (std::vector<WelcomeRecipient>{{"bob", bob2->device_id}}));
}

TEST_F(KeyPackagesTest, SendWelcomeStopsAtTheFirstRefusedPost) {
  SessionPtr alice = device("alice", "alice");
  SessionPtr bob = device("bob", "bob");
  SessionPtr carol = device("carol", "carol");
  must(upload_key_packages(bob));
  must(upload_key_packages(carol));
  const common::Uuid conv = must(start_group_conversation(alice, {"bob", "carol"}, false));
  // Starting the group has already queued Welcomes, so the checks below compare with these counts
  // and not with zero.
  const std::size_t bob_waiting = node_.pending_welcomes_of(bob->device_id.to_string());
  const std::size_t carol_waiting = node_.pending_welcomes_of(carol->device_id.to_string());
  // The middle entry pairs carol with a device of alice's, which the node refuses. Its place in
  // the list shows the stop: bob, before it, gains one Welcome, and carol's real device, after it,
  // gains none.
  std::vector<WelcomeRecipient> recipients{
      {"bob", bob->device_id}, {"carol", alice->device_id /* not carol's */}, {"carol", carol->device_id}};
  auto r = run_async(send_welcome(alice, conv, recipients, Bytes{1, 2, 3}, Bytes{4}), 30s);
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(node_.pending_welcomes_of(bob->device_id.to_string()), bob_waiting + 1);
  EXPECT_EQ(node_.pending_welcomes_of(carol->device_id.to_string()), carol_waiting);
}

}  // namespace key_packages_test
}  // namespace ravik::session::testing
