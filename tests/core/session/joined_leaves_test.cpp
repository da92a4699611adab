// A group taken on join is only as trustworthy as its tree. A member can plant a leaf whose
// credential names another user with a key of its own, and a node can make a group of its own
// under a conversation's id; either is found by checking each leaf against the device
// certificates of the user it names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/session/commit.h"
#include "core/session/history.h"
#include "core/wire/user_address.h"
#include "session_support.h"

namespace ravik::session::testing {
namespace joined_leaves_test {

// Takes no lock of its own before calling accept_pending_welcomes, unlike sync_locked below, so it
// must not be folded into that helper.
AsyncResult<std::vector<AcceptedWelcome>> accept_locked(SessionPtr s) {
  auto accepting = accept_pending_welcomes(s);
  co_return co_await std::move(accepting);
}

// The guard lives in the coroutine frame, so mls_lock stays held until the awaited sync has
// finished and its result is returned.
AsyncResult<std::vector<AcceptedWelcome>> sync_locked(SessionPtr s) {
  auto guard = co_await s->mls_lock.lock();
  auto syncing = sync_device_memberships(s);
  co_return co_await std::move(syncing);
}

// Posts with the token of `by` but addresses one device of `to`, by username and device id. The
// two byte strings are taken by value because planted_group delivers the same Welcome to two
// devices.
AsyncResult<void> deliver(SessionPtr by, common::Uuid conv, SessionPtr to, Bytes welcome, Bytes tree) {
  net::WelcomeDelivery delivery{to->username, to->device_id, std::move(welcome), std::move(tree)};
  auto posting = net::api_post_conversation_welcome(by->api, by->token, conv, std::move(delivery));
  co_return co_await std::move(posting);
}

// `members` names the others and leaves out the caller: carol passes alice, dave and mallory,
// while mallory passes just alice and dave.
AsyncResult<void> register_conversation(SessionPtr by, common::Uuid conv, std::vector<std::string> members) {
  auto posting = net::api_post_conversations(by->api, by->token, conv, std::move(members), false);
  co_return co_await std::move(posting);
}

// Puts whatever bytes and epoch the test gives it, so a group info that no session would publish
// for itself can still reach the node.
AsyncResult<void> put_group_info(SessionPtr by, common::Uuid conv, std::uint64_t epoch, Bytes info) {
  auto putting = net::api_put_conversation_group_info(by->api, by->token, conv, epoch, std::move(info));
  co_return co_await std::move(putting);
}

// The group is a by-value parameter, so the coroutine frame owns it for as long as the upload
// runs.
AsyncResult<void> publish_group_info(SessionPtr by, mls::GroupState group, common::Uuid conv) {
  auto publishing = upload_group_info(by, group, conv);
  co_await std::move(publishing);
  co_return Result<void>{};
}

class JoinedLeavesTest : public DevicesTest {
 protected:
  void SetUp() override {
    alice_ = device("alice", "alice");
    carol_ = device("carol", "carol");
    dave_ = device("dave", "dave");
    mallory_ = device("mallory", "mallory");
    conv_ = random_conversation_id();
    // Mallory's own device key under a credential that says "alice".
    forged_ = mallory_->mls;
    // Only the identity text in the credential changes; the signature key stays mallory's. That
    // gives a leaf whose signatures verify but whose key has no certificate from alice. The copy
    // has to come after mallory's device exists.
    const std::string claimed = wire::user_at_node("alice", mallory_->node_host);
    forged_.credential.identity = Bytes(claimed.begin(), claimed.end());
  }
  mls::KeyPackage forged_key_package() {
    // The private half of the key package goes into the storage behind mallory's provider, which
    // forged_ was copied with. Saving it to her store lets join_from_welcome open the Welcome
    // later.
    Result<mls::KeyPackage> kp = mls::key_package(forged_);
    if (!kp.has_value()) throw std::runtime_error(kp.error().text());
    must(mls::save_mls_storage(mallory_->mls.provider->storage, mallory_->store));
    return std::move(*kp);
  }
  // Carol, a vouched member, makes the group with dave and the forged "alice" leaf in it.
  mls::GroupState planted_group() {
    std::vector<mls::KeyPackage> packages = must(claim_all_of(carol_, "dave"));
    packages.push_back(forged_key_package());
    // The group id is derived from conv_, so the group and the conversation registered below are
    // tied to the same id.
    Result<mls::CreatedGroup> created = mls::create_group_with_members(carol_->mls, group_id_of(conv_), packages);
    if (!created.has_value()) throw std::runtime_error(created.error().text());
    must(mls::save_mls_storage(carol_->mls.provider->storage, carol_->store));
    // Registered before the Welcomes are posted, since those posts name this conversation. Mallory
    // is listed as a member so that she can later send into it.
    must(register_conversation(carol_, conv_, {"alice", "dave", "mallory"}));
    must(deliver(carol_, conv_, dave_, created->welcome, created->ratchet_tree));
    must(deliver(carol_, conv_, mallory_, created->welcome, created->ratchet_tree));
    // Mallory joins with forged_ and not with her own context, so what she sends afterwards is
    // signed from the leaf that claims to be alice. Dave is left with his Welcome pending for the
    // test to accept.
    must(join_from_welcome(mallory_, conv_, forged_));
    // The group is a member of `created` and not a local variable, so without std::move it would
    // be copied or fail to compile.
    return std::move(created->group);
  }
  // Mallory speaks from the forged leaf, and the node names alice as the sender.
  void forged_message(const std::string& text) {
    // Set before the send because it applies to the next message the node handles; a send in
    // between would use it up.
    node_.misattribute_next_message(conv_.to_string(), "alice");
    must(send_message(mallory_, conv_, text));
  }
  // Both dereferences go unchecked, so `user` must be a name the node already knows.
  common::Uuid id_of(const std::string& user) { return *common::parse_uuid(*node_.user_id_of(user)); }
  // Expects exactly the two messages the callers send, in that order: the forged one, then
  // carol's. An all-zero sender id means that the message is credited to nobody, while carol's
  // keeps her id, which shows that one bad leaf does not spoil the others.
  void expect_nothing_shown_as_alice(SessionPtr reader) {
    const std::vector<FetchedMessage> got = must(fetch_locked(reader, conv_));
    ASSERT_EQ(texts_of(got), (std::vector<std::string>{"it is alice", "carol here"}));
    EXPECT_EQ(got[0].sender_user_id, common::Uuid{});
    EXPECT_EQ(got[1].sender_user_id, id_of("carol"));
    // The stored history is checked as well as the fetch result, since a row saved under alice's
    // id would show up wrongly later.
    for (const store::HistoryRow& row : must(history_of(reader, conv_))) {
      EXPECT_NE(row.sender_user_id, id_of("alice").to_string()) << row.text;
    }
  }

  SessionPtr alice_, carol_, dave_, mallory_;
  mls::MlsContext forged_;
  common::Uuid conv_;
};

TEST_F(JoinedLeavesTest, AWelcomeWithAPlantedLeafIsJoinedWithAWarningAndTheLeafSpeaksForNoOne) {
  planted_group();
  // One planted leaf does not block the join, because carol, who signed the Welcome, passes the
  // check. The leaf is reported instead, as a notice that names alice and this conversation.
  const std::vector<AcceptedWelcome> accepted = must(accept_locked(dave_));
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].conversation_id, conv_);
  EXPECT_EQ(take_pending_list(*dave_), (std::vector<NewDeviceNotice>{{"alice", conv_, true}}));

  forged_message("it is alice");
  must(send_message(carol_, conv_, "carol here"));
  expect_nothing_shown_as_alice(dave_);

  // A restart keeps the leaf untrusted.
  SessionPtr again = must(connect_profile(exec_.blocking(), node_.address(), "dave", dir_.path() / "dave",
                                          keys_.at("dave"), false));
  // Sent after the reconnect, so it is the first message the new session fetches and index 0 is
  // the forged one.
  forged_message("it is alice, again");
  EXPECT_EQ(must(fetch_locked(again, conv_))[0].sender_user_id, common::Uuid{});
}

TEST_F(JoinedLeavesTest, AWelcomeSignedByALeafThatFailsTheCheckIsRefusedAndLeftPending) {
  // The forger makes the group itself, as a node could with a device's published key package.
  std::vector<mls::KeyPackage> packages = must(claim_all_of(mallory_, "dave"));
  // Here forged_ creates the group, so the failing leaf is also the signer of the Welcome. That is
  // the difference from planted_group, where carol signs and the join goes ahead.
  Result<mls::CreatedGroup> created = mls::create_group_with_members(forged_, group_id_of(conv_), packages);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  must(register_conversation(mallory_, conv_, {"alice", "dave"}));
  must(deliver(mallory_, conv_, dave_, created->welcome, created->ratchet_tree));

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(must(accept_locked(dave_)).empty());
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The Russian words mean "not joining". The accept call itself succeeds with an empty list, so
  // the warning on stderr is what tells a refusal from having nothing to accept.
  EXPECT_NE(err.find("не вступаем"), std::string::npos) << err;
  // A refusal must leave no trace on the device: no MLS group in storage and no conversation row.
  EXPECT_FALSE(mls::load_group(*dave_->mls.provider, group_id_of(conv_)).has_value());
  EXPECT_TRUE(must(local_rows(dave_)).empty());
  // Not acknowledged: the node still holds it, and the next call refuses it again.
  auto pending = must(net::api_get_conversations_pending_welcomes(dave_->api, dave_->token, dave_->device_id));
  EXPECT_EQ(pending.size(), 1u);
  EXPECT_TRUE(must(accept_locked(dave_)).empty());
}

TEST_F(JoinedLeavesTest, AGroupInfoWithAPlantedLeafIsJoinedWithAWarningAndTheLeafSpeaksForNoOne) {
  mls::GroupState group = planted_group();
  must(publish_group_info(carol_, std::move(group), conv_));
  // A second device of dave's that never got a Welcome, so it has to enter through the published
  // group info.
  SessionPtr laptop = device("dave", "dave-laptop");
  const std::vector<AcceptedWelcome> joined = must(sync_locked(laptop));
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(take_pending_list(*laptop), (std::vector<NewDeviceNotice>{{"alice", conv_, true}}));
  // Carol takes the external commit; then both speak.
  EXPECT_TRUE(must(fetch_locked(carol_, conv_)).empty());
  // Mallory needs the commit too. The laptop joined at the new epoch and could not decrypt a
  // message she sealed under the old one.
  EXPECT_TRUE(must(fetch_locked(mallory_, conv_)).empty());
  forged_message("it is alice");
  must(send_message(carol_, conv_, "carol here"));
  expect_nothing_shown_as_alice(laptop);
}

TEST_F(JoinedLeavesTest, AGroupInfoSignedByALeafThatFailsTheCheckIsNotJoined) {
  must(register_conversation(carol_, conv_, {"alice", "dave", "mallory"}));
  // The forged leaf is alone in this group, so it is also the one that signs the exported group
  // info.
  Result<mls::GroupState> made = mls::create_empty_group(forged_, group_id_of(conv_));
  ASSERT_TRUE(made.has_value()) << made.error().text();
  Result<Bytes> info = mls::export_group_info_with_tree(forged_, *made);
  ASSERT_TRUE(info.has_value()) << info.error().text();
  must(put_group_info(mallory_, conv_, made->epoch(), *info));

  SessionPtr laptop = device("dave", "dave-laptop");
  const std::string messages = "/v1/conversations/" + conv_.to_string() + "/messages";
  // Joining from a group info means posting a commit to this path. The count is taken just before
  // the sync, so an unchanged number afterwards proves that the laptop sent none.
  const std::size_t posted = count_requests(node_, "POST", messages);
  EXPECT_TRUE(must(sync_locked(laptop)).empty());
  EXPECT_EQ(count_requests(node_, "POST", messages), posted);
  EXPECT_FALSE(mls::load_group(*laptop->mls.provider, group_id_of(conv_)).has_value());
}

}  // namespace joined_leaves_test
}  // namespace ravik::session::testing
