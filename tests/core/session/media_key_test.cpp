/*
 * Tests the media key that a session derives for encrypted calls from a conversation's MLS group.
 * The fixture connects Alice and Bob to a test node and starts a direct conversation between them;
 * tests then switch encrypted calls on, ask the devices for their keys and compare key and epoch.
 * Devices are added in between, by a commit built by hand or by the new device's own sync, and
 * members already in the group fetch that commit before their keys are compared again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/net/endpoints_node_info.h"
#include "core/session/groups.h"
#include "core/session/media_key.h"
#include "core/wire/node_errors.h"
#include "server_support.h"

namespace ravik::session::testing {
namespace media_key_test {

using ravik::testing::run_async;
using ravik::testing::TempDir;

// The session comes in by value, so the coroutine frame shares ownership of it while the
// derivation is suspended. An empty optional means plain calls, which is not the same as an error.
AsyncResult<std::optional<CallMediaKey>> media_key(SessionPtr session, common::Uuid conversation_id) {
  auto deriving = voice_media_key(std::move(session), conversation_id);
  co_return co_await std::move(deriving);
}

AsyncResult<void> set_voice_encrypted(SessionPtr session, common::Uuid conversation_id, bool encrypted) {
  auto putting = net::api_put_conversation_voice_encrypted(session->api, session->token, conversation_id, encrypted);
  co_return co_await std::move(putting);
}

// The owner of the group adds another device of its own account by a commit, as a new epoch;
// the new device joins from the Welcome.
AsyncResult<void> add_own_device(SessionPtr owner, SessionPtr device, common::Uuid conversation_id) {
  auto publishing = publish_key_package(device);
  CO_TRYV(co_await std::move(publishing));
  {
    // The owner's lock is held from the claim to the posted Welcome, so other work that takes it
    // cannot move the group between reading the epoch and posting the commit. The block ends
    // before the new device joins.
    auto guard = co_await owner->mls_lock.lock();
    auto claiming = net::api_post_key_packages_claim_all(owner->api, owner->token, device->username);
    CO_TRY(std::vector<wire::ClaimedKeyPackage> claimed, co_await std::move(claiming));
    // The claim goes by username, not by device; with two packages it would be open which device
    // is being added.
    if (claimed.size() != 1) co_return fail("expected one key package");
    CO_TRY(mls::KeyPackage kp, mls::decode_key_package(owner->mls, claimed[0].key_package));
    CO_TRY(mls::GroupState group, mls::load_group(*owner->mls.provider, group_id_of(conversation_id)));
    // Read before the group goes into add_members_to_group, because the commit is posted with the
    // epoch it was made in, not the one it leads to.
    const std::uint64_t epoch = group.epoch();
    std::vector<mls::KeyPackage> packages{kp};
    CO_TRY(mls::AddedMembers added, mls::add_members_to_group(owner->mls, group, packages));
    // Saving comes before posting, so a failed save returns here with nothing of the commit sent
    // to the node.
    auto saving = mls::save_mls_storage(owner->mls.provider->storage, owner->store);
    CO_TRYV(co_await std::move(saving));
    auto committing =
        net::api_post_conversation_messages(owner->api, owner->token, conversation_id, added.commit, epoch);
    CO_TRYV(co_await std::move(committing));
    // The Welcome names the device as well as the account, since the owner's own device shares the
    // username.
    net::WelcomeDelivery delivery{device->username, device->device_id, added.welcome, added.ratchet_tree};
    auto posting = net::api_post_conversation_welcome(owner->api, owner->token, conversation_id, delivery);
    CO_TRYV(co_await std::move(posting));
  }
  auto joining = join_pending(device);
  CO_TRY(std::vector<common::Uuid> joined, co_await std::move(joining));
  // Comparing the whole list also fails a join into another conversation or into more than one.
  if (joined != std::vector<common::Uuid>{conversation_id}) co_return fail("no Welcome waits");
  co_return Result<void>{};
}

// What the callers of sync_device_memberships do: hold the MLS lock across the call.
AsyncResult<std::vector<AcceptedWelcome>> sync_locked(SessionPtr session) {
  auto guard = co_await session->mls_lock.lock();
  auto syncing = sync_device_memberships(session);
  // The guard is a local of this coroutine, so the lock is released after the sync has finished,
  // not when it first suspends.
  co_return co_await std::move(syncing);
}

class MediaKeyTest : public ::testing::Test {
 protected:
  // Alice's identity keys are kept because tests connect a second device of her account with them.
  void SetUp() override {
    alice_keys_ = random_identity();
    alice_ = connect("alice", alice_keys_, "alice");
    bob_ = connect("bob", random_identity(), "bob");
    conv_ = random_conversation_id();
    must(start_direct(alice_, bob_, conv_));
  }
  // The directory is separate from the username so that one account can have two devices, as with
  // "alice" and "alice-laptop".
  SessionPtr connect(const std::string& user, const crypto::IdentityKeys& keys, const std::string& dir) {
    return must(connect_profile(exec_.blocking(), node_.address(), user, dir_.path() / dir, keys, false));
  }
  // Throws when there is no key, because gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  CallMediaKey key_of(SessionPtr session) {
    auto key = must(media_key(std::move(session), conv_));
    if (!key) throw std::runtime_error("the calls are not encrypted");
    return std::move(*key);
  }

  // Members are destroyed in reverse order of declaration, so the sessions go before the
  // directory, node and executor they were connected with.
  Executor exec_{1, 2};
  testnode::TestNode node_;
  TempDir dir_;
  crypto::IdentityKeys alice_keys_;
  SessionPtr alice_, bob_;
  common::Uuid conv_;
};

TEST_F(MediaKeyTest, EveryMemberDeviceHasTheSameKeyInOneEpochAndANewOneInTheNext) {
  must(set_voice_encrypted(alice_, conv_, true));
  const CallMediaKey a = key_of(alice_);
  const CallMediaKey b = key_of(bob_);
  EXPECT_EQ(a.key.size(), 16u);
  EXPECT_EQ(a.epoch, b.epoch);
  EXPECT_EQ(a.key, b.key);
  // Asking again does not move the group.
  EXPECT_EQ(key_of(alice_).key, a.key);
  EXPECT_EQ(key_of(alice_).epoch, a.epoch);

  SessionPtr second = connect("alice", alice_keys_, "alice-laptop");
  must(add_own_device(alice_, second, conv_));
  EXPECT_TRUE(must(fetch_locked(bob_, conv_)).empty());  // the commit, nothing to show

  // Three ways into one epoch are compared: Alice made the commit, Bob took it by fetching, and
  // the laptop came in by the Welcome.
  const CallMediaKey a2 = key_of(alice_);
  const CallMediaKey b2 = key_of(bob_);
  const CallMediaKey s2 = key_of(second);
  EXPECT_EQ(a2.epoch, a.epoch + 1);
  EXPECT_EQ(b2.epoch, a2.epoch);
  EXPECT_EQ(s2.epoch, a2.epoch);
  EXPECT_EQ(b2.key, a2.key);
  EXPECT_EQ(s2.key, a2.key);
  EXPECT_FALSE(a2.key == a.key);
}

// The same through the session's own conversation code: a group conversation started with
// encrypted calls, its Welcomes accepted, then a new device of the creator joining on its own.
TEST_F(MediaKeyTest, AGroupStartedWithEncryptedCallsGivesItsMembersOneKeyPerEpoch) {
  SessionPtr carol = connect("carol", random_identity(), "carol");
  for (const SessionPtr& s : {bob_, carol}) must(upload_key_packages(s));
  const common::Uuid group = must(start_group_conversation(alice_, {"bob", "carol"}, true));
  for (const SessionPtr& s : {bob_, carol}) {
    auto accepted = must(accept_pending_welcomes(s));
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0].conversation_id, group);
  }
  // Does what key_of does, but for this group, as key_of is tied to the fixture's direct
  // conversation.
  auto key_in_group = [&](const SessionPtr& s) {
    auto key = must(media_key(s, group));
    if (!key) throw std::runtime_error("the calls are not encrypted");
    return std::move(*key);
  };
  const CallMediaKey a = key_in_group(alice_);
  for (const SessionPtr& s : {bob_, carol}) {
    const CallMediaKey k = key_in_group(s);
    EXPECT_EQ(k.epoch, a.epoch);
    EXPECT_EQ(k.key, a.key);
  }

  SessionPtr laptop = connect("alice", alice_keys_, "alice-laptop");
  auto joined = run_async(sync_locked(laptop), 30s);
  ASSERT_TRUE(joined.has_value()) << joined.error().text();
  for (const SessionPtr& s : {alice_, bob_, carol}) must(fetch_locked(s, group));

  const CallMediaKey next = key_in_group(laptop);
  // Only a later epoch is asked for, not exactly one more, unlike the test above where the single
  // commit is built by hand.
  EXPECT_GT(next.epoch, a.epoch);
  EXPECT_FALSE(next.key == a.key);
  for (const SessionPtr& s : {alice_, bob_, carol}) {
    const CallMediaKey k = key_in_group(s);
    EXPECT_EQ(k.epoch, next.epoch);
    EXPECT_EQ(k.key, next.key);
  }
}

TEST_F(MediaKeyTest, ConversationsWithPlainCallsHaveNoKeyAndLeaveMlsAlone) {
  // The direct conversation was made with plain calls.
  EXPECT_FALSE(must(media_key(alice_, conv_)).has_value());
  // A conversation of which no device holds a group: still no key, and no error.
  const common::Uuid other = random_conversation_id();
  // Registers the conversation on the node alone; no MLS group is made for it on Alice's device.
  must(net::api_post_conversations(alice_->api, alice_->token, other, {"bob"}, false));
  EXPECT_FALSE(must(media_key(alice_, other)).has_value());
  // Once its calls are encrypted the missing group is the error.
  must(set_voice_encrypted(alice_, other, true));
  auto r = run_async(media_key(alice_, other), 30s);
  EXPECT_FALSE(r.has_value());
}

TEST_F(MediaKeyTest, AFailedCallModeQueryIsTheError) {
  must(set_voice_encrypted(alice_, conv_, true));
  // Armed after the setting has gone through, so the one failure is left for the query that
  // media_key makes. It must not come back as an empty optional, which would read as plain calls.
  node_.fail_path("/v1/conversations/" + conv_.to_string() + "/voice_encrypted", 1, 503);
  auto r = run_async(media_key(alice_, conv_), 30s);
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(wire::as_http_error(r.error()), nullptr);
  EXPECT_EQ(wire::as_http_error(r.error())->status, 503);
}

TEST_F(MediaKeyTest, TheKeyIsTheGroupExportWithTheConversationIdAsContext) {
  must(set_voice_encrypted(alice_, conv_, true));
  const CallMediaKey direct = *load_conversation_group(*alice_, conv_);
  const ByteView group_id = group_id_of(conv_);
  mls::GroupState group = *mls::load_group(*alice_->mls.provider, group_id);
  EXPECT_EQ(direct.epoch, group.epoch());
  EXPECT_EQ(direct.key, *mls::export_sframe_key(alice_->mls, group, group_id));
  // Only the context differs from the export above, so a different key shows that the context
  // takes part in the derivation.
  const Bytes other_context(16, 0);
  EXPECT_FALSE(direct.key == *mls::export_sframe_key(alice_->mls, group, other_context));
  EXPECT_EQ(key_of(alice_).key, direct.key);
}

}  // namespace media_key_test
}  // namespace ravik::session::testing
