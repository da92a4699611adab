// A member add that stops after the node accepted its commit (the Welcome or the member
// registration failed) is finished by a retry without claiming key packages again, or undone by
// a removal, also after a restart; the node is asked before a server member gets any leaf; and
// leaves that no longer belong leave the groups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/net/endpoints_servers.h"
#include "core/session/commit.h"
#include "core/session/devices.h"
#include "core/session/groups.h"
#include "core/session/member_changes.h"
#include "common/username.h"
#include "core/session/server_members.h"
#include "core/session/servers.h"
#include "core/session/stray_leaves.h"
#include "core/session/unfinished_adds.h"
#include "i18n/i18n.h"
#include "server_support.h"
#include "testnode/node_servers.h"

namespace ravik::session::testing {
namespace unfinished_adds_test {

using ravik::testing::run_async;
using Names = std::vector<std::string>;

AsyncResult<std::size_t> leaves_of(SessionPtr session, common::Uuid conv, std::string username) {
  auto guard = co_await session->mls_lock.lock();
  CO_TRY(mls::GroupState group, mls::load_group(*session->mls.provider, group_id_of(conv)));
  co_return mls::member_leaf_indices(group, username, session->node_host).size();
}

AsyncResult<std::vector<UnfinishedAdd>> unfinished_of(SessionPtr session, common::Uuid conv) {
  auto loading = load_unfinished_adds(session, conv);
  co_return co_await std::move(loading);
}

// What another member's device does when its add stops before the registration: the claim, the
// commit and the Welcome, no member request.
AsyncResult<void> add_without_registration(SessionPtr by, common::Uuid conv, std::string username) {
  auto guard = co_await by->mls_lock.lock();
  auto claiming = claim_key_packages_for_group(by, conv, username);
  CO_TRY(ClaimedDevices claimed, co_await std::move(claiming));
  auto committing = commit_with_retry(by, conv, add_members_step(claimed.key_packages));
  CO_TRY(CommitOutcome outcome, co_await std::move(committing));
  auto welcoming = send_welcome(by, conv, claimed.recipients, outcome.welcome, outcome.ratchet_tree);
  co_return co_await std::move(welcoming);
}

AsyncResult<std::vector<std::string>> tidy(SessionPtr session, common::Uuid conv) {
  auto tidying = tidy_group_leaves(session, conv, std::make_shared<DeviceKeysCache>());
  co_return co_await std::move(tidying);
}

// Alice owns a conversation with carol and a server with two public channels; bob has two
// devices with key packages to spare.
class UnfinishedAddsTest : public DevicesTest {
 protected:
  void SetUp() override {
    alice_ = device("alice", "alice", 0);
    carol_ = device("carol", "carol", 3);
    bob1_ = device("bob", "bob1", 4);
    bob2_ = device("bob", "bob2", 4);
    conv_ = random_conversation_id();
    must(start_direct(alice_, carol_, conv_));
    server_ = random_conversation_id();
    general_ = random_conversation_id();
    news_ = random_conversation_id();
    must(create_server(alice_, server_, general_));
    must(create_channel(alice_, server_, news_, "news", false));
  }
  // Alice's device as a new start of the program finds it.
  SessionPtr restart_alice() { return device("alice", "alice", 0); }
  std::size_t claims() const { return count_requests(node_, "POST", "/v1/key_packages/claim_all"); }
  std::size_t bob_key_packages() const {
    return node_.key_packages_of(bob1_->device_id.to_string()) + node_.key_packages_of(bob2_->device_id.to_string());
  }
  std::size_t bob_welcomes() const {
    return node_.pending_welcomes_of(bob1_->device_id.to_string()) +
           node_.pending_welcomes_of(bob2_->device_id.to_string());
  }
  static std::string conv_path(const common::Uuid& c, const std::string& tail) {
    return "/v1/conversations/" + c.to_string() + tail;
  }
  std::string channel_members_path(const common::Uuid& channel) const {
    return "/v1/servers/" + server_.to_string() + "/channels/" + channel.to_string() + "/members";
  }
  Names channel_members(const common::Uuid& channel) {
    return testnode::channel_member_names(node_, channel.to_string());
  }
  Names server_members(SessionPtr by) {
    Names out;
    for (const auto& m : must(list_server_members(by, server_))) out.push_back(m.username);
    return out;
  }
  // Both of bob's devices join what waits for them and read what alice says there now.
  void expect_bob_reads(SessionPtr alice, const common::Uuid& conv) {
    for (const auto& device : {bob1_, bob2_}) must(join_pending(device));
    must(send_message(alice, conv, "hello bob"));
    for (const auto& device : {bob1_, bob2_}) EXPECT_EQ(texts_of(must(fetch_locked(device, conv))), Names{"hello bob"});
  }

  SessionPtr alice_, carol_, bob1_, bob2_;
  common::Uuid conv_, server_, general_, news_;
};

TEST_F(UnfinishedAddsTest, AConversationAddCutAfterItsCommitIsFinishedByRetriesWithoutAnotherClaim) {
  const std::size_t claims_before = claims();
  const std::size_t packages_before = bob_key_packages();
  node_.fail_request("POST", conv_path(conv_, "/welcome"), 1);
  EXPECT_FALSE(run_async(add_member(alice_, "bob", conv_), 30s).has_value());
  EXPECT_EQ(must(leaves_of(alice_, conv_, "bob")), 2u);
  EXPECT_EQ(node_.members_of(conv_.to_string()), (Names{"alice", "carol"}));
  EXPECT_EQ(claims(), claims_before + 1);
  EXPECT_EQ(bob_key_packages(), packages_before - 2);
  EXPECT_EQ(bob_welcomes(), 0u);

  // After a restart the retry posts both Welcomes, then its member request fails.
  SessionPtr alice = restart_alice();
  node_.fail_request("POST", conv_path(conv_, "/members"), 1);
  EXPECT_FALSE(run_async(add_member(alice, "Bob", conv_), 30s).has_value());
  EXPECT_EQ(bob_welcomes(), 2u);
  EXPECT_EQ(node_.members_of(conv_.to_string()), (Names{"alice", "carol"}));

  // After another restart the last retry registers bob; no Welcome goes out twice.
  alice = restart_alice();
  must(add_member(alice, "@bob", conv_));
  EXPECT_EQ(node_.members_of(conv_.to_string()), (Names{"alice", "carol", "bob"}));
  EXPECT_EQ(claims(), claims_before + 1);
  EXPECT_EQ(bob_key_packages(), packages_before - 2);
  EXPECT_EQ(bob_welcomes(), 2u);
  EXPECT_EQ(must(leaves_of(alice, conv_, "bob")), 2u);
  EXPECT_TRUE(must(unfinished_of(alice, conv_)).empty());
  expect_bob_reads(alice, conv_);
}

TEST_F(UnfinishedAddsTest, AConversationAddCutAfterItsCommitIsUndoneByARemovalAfterARestart) {
  node_.fail_request("POST", conv_path(conv_, "/welcome"), 1);
  EXPECT_FALSE(run_async(add_member(alice_, "bob", conv_), 30s).has_value());
  ASSERT_EQ(must(leaves_of(alice_, conv_, "bob")), 2u);

  SessionPtr alice = restart_alice();
  // A listed member goes through the member list, not this way.
  EXPECT_EQ(error_text(run_async(remove_unlisted_member(alice, conv_, "carol"), 30s)),
            std::string(tr("core-remove-unlisted-member-1")));
  must(remove_unlisted_member(alice, conv_, "@Bob"));
  EXPECT_EQ(must(leaves_of(alice, conv_, "bob")), 0u);
  EXPECT_TRUE(must(unfinished_of(alice, conv_)).empty());
  EXPECT_EQ(bob_welcomes(), 0u);
  // What is said now is not for bob's devices, and carol keeps up with the group.
  must(send_message(alice, conv_, "only carol"));
  EXPECT_EQ(texts_of(must(fetch_locked(carol_, conv_))), Names{"only carol"});

  // Added again, bob's devices are claimed afresh; cut once more at the member request, the add
  // is undone by RemoveMember's way, the user id named from a member list seen before.
  node_.fail_request("POST", conv_path(conv_, "/members"), 1);
  EXPECT_FALSE(run_async(add_member(alice, "bob", conv_), 30s).has_value());
  EXPECT_EQ(must(leaves_of(alice, conv_, "bob")), 2u);
  must(add_server_member(alice, server_, "bob"));
  EXPECT_EQ(server_members(alice), (Names{"alice", "bob"}));  // alice saw bob in a member list
  must(remove_member(alice, conv_, bob1_->user_id));
  EXPECT_EQ(must(leaves_of(alice, conv_, "bob")), 0u);
  EXPECT_TRUE(must(unfinished_of(alice, conv_)).empty());
  EXPECT_EQ(node_.members_of(conv_.to_string()), (Names{"alice", "carol"}));
  // A user id nobody listed is still refused.
  EXPECT_EQ(error_text(run_async(remove_member(alice, conv_, random_conversation_id()), 30s)),
            std::string(tr("core-remove-member-2")));
}

TEST_F(UnfinishedAddsTest, AServerAddCutAfterAChannelCommitIsFinishedByRetriesWithoutAnotherClaim) {
  const std::size_t claims_before = claims();
  const std::size_t packages_before = bob_key_packages();
  node_.fail_request("POST", conv_path(general_, "/welcome"), 1);
  EXPECT_FALSE(run_async(add_server_member(alice_, server_, "bob"), 30s).has_value());
  // General's key packages were claimed, the node took bob, then general got his leaves; news
  // was not reached and claimed nothing.
  EXPECT_EQ(claims(), claims_before + 1);
  EXPECT_EQ(bob_key_packages(), packages_before - 2);
  EXPECT_EQ(server_members(alice_), (Names{"alice", "bob"}));
  EXPECT_EQ(must(leaves_of(alice_, general_, "bob")), 2u);
  EXPECT_EQ(must(leaves_of(alice_, news_, "bob")), 0u);
  EXPECT_EQ(channel_members(general_), Names{"alice"});

  SessionPtr alice = restart_alice();
  node_.fail_request("POST", channel_members_path(general_), 1);
  EXPECT_FALSE(run_async(add_server_member(alice, server_, "bob"), 30s).has_value());
  EXPECT_EQ(bob_welcomes(), 2u);
  EXPECT_EQ(channel_members(general_), Names{"alice"});
  EXPECT_EQ(claims(), claims_before + 1);

  alice = restart_alice();
  must(add_server_member(alice, server_, "Bob"));
  EXPECT_EQ(channel_members(general_), (Names{"alice", "bob"}));
  EXPECT_EQ(channel_members(news_), (Names{"alice", "bob"}));
  EXPECT_EQ(must(leaves_of(alice, news_, "bob")), 2u);
  // General was never claimed again; news was claimed once, when its turn came.
  EXPECT_EQ(claims(), claims_before + 2);
  EXPECT_EQ(bob_key_packages(), packages_before - 4);
  EXPECT_TRUE(must(unfinished_of(alice, general_)).empty());
  EXPECT_EQ(bob_welcomes(), 4u);
  expect_bob_reads(alice, general_);
}

TEST_F(UnfinishedAddsTest, AServerAddCutAfterAChannelCommitIsUndoneByAKickAfterARestart) {
  node_.fail_request("POST", conv_path(general_, "/welcome"), 1);
  EXPECT_FALSE(run_async(add_server_member(alice_, server_, "bob"), 30s).has_value());
  ASSERT_EQ(must(leaves_of(alice_, general_, "bob")), 2u);

  SessionPtr alice = restart_alice();
  must(remove_server_member_impl(alice, server_, bob1_->user_id, net::BanChoice::none()));
  EXPECT_EQ(must(leaves_of(alice, general_, "bob")), 0u);
  EXPECT_EQ(must(leaves_of(alice, news_, "bob")), 0u);
  EXPECT_TRUE(must(unfinished_of(alice, general_)).empty());
  EXPECT_EQ(server_members(alice), Names{"alice"});
  EXPECT_EQ(bob_welcomes(), 0u);
}

TEST_F(UnfinishedAddsTest, ABannedUserGetsNoLeafInAnyChannel) {
  must(net::api_delete_server_member(alice_->api, alice_->token, server_, bob1_->user_id, net::BanChoice::permanent()));
  const std::size_t general_posts = count_requests(node_, "POST", conv_path(general_, "/messages"));
  auto refused = run_async(add_server_member(alice_, server_, "bob"), 30s);
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(must(leaves_of(alice_, general_, "bob")), 0u);
  EXPECT_EQ(must(leaves_of(alice_, news_, "bob")), 0u);
  EXPECT_EQ(count_requests(node_, "POST", conv_path(general_, "/messages")), general_posts);
  EXPECT_EQ(bob_welcomes(), 0u);
  EXPECT_EQ(server_members(alice_), Names{"alice"});
}

TEST_F(UnfinishedAddsTest, ServerMemberNamesAreReadAsTyped) {
  struct Case {
    std::string typed;
    std::string error;  // empty: added
  };
  const std::vector<Case> cases = {
      {"Bob", ""},
      {"@bob", ""},
      {"  @@BOB  ", ""},
      {"bob@elsewhere.example", std::string(tr("core-foreign-node"))},
      {"b", common::message(common::UsernameError::TooShort)},
  };
  for (const Case& c : cases) {
    const std::size_t requests = node_.requests().size();
    auto added = run_async(add_server_member(alice_, server_, c.typed), 30s);
    EXPECT_EQ(error_text(added), c.error) << c.typed;
    if (!c.error.empty()) {
      EXPECT_EQ(node_.requests().size(), requests) << c.typed;
    }
  }
  EXPECT_EQ(server_members(alice_), (Names{"alice", "bob"}));
  EXPECT_EQ(channel_members(general_), (Names{"alice", "bob"}));
  EXPECT_EQ(must(leaves_of(alice_, general_, "bob")), 2u);
}

TEST_F(UnfinishedAddsTest, ADeviceDisconnectedWhileACommitFailsLosesItsLeafAtTheNextCheck) {
  // Bob's two devices and carol in one conversation of bob's.
  const common::Uuid c = must(start_group_conversation(bob1_, {"carol"}, false));
  must(join_pending(bob2_));
  must(join_pending(carol_));
  node_.fail_request("POST", conv_path(c, "/messages"), 1, 400);
  must(revoke_device(bob1_, bob2_->device_id));
  // The node forgot the device though its leaf is still in the group.
  EXPECT_EQ(must(leaves_of(bob1_, c, "bob")), 2u);
  EXPECT_EQ(node_.key_packages_of(bob2_->device_id.to_string()), 0u);

  // Carol may not take out another user's leaf; bob's own device may, at once.
  EXPECT_EQ(must(tidy(carol_, c)), Names{"bob"});
  EXPECT_EQ(must(leaves_of(carol_, c, "bob")), 2u);
  EXPECT_EQ(must(tidy(bob1_, c)), Names{});
  EXPECT_EQ(must(leaves_of(bob1_, c, "bob")), 1u);
  must(fetch_locked(carol_, c));
  EXPECT_EQ(must(leaves_of(carol_, c, "bob")), 1u);
  EXPECT_EQ(must(tidy(carol_, c)), Names{});
}

TEST_F(UnfinishedAddsTest, ALeafOfAnUnlistedUserGoesAtTheSecondCheckByAModeratorUnlessItsAddCanBeFinished) {
  // An add of alice's account that kept no record (made by another device, say).
  must(add_without_registration(alice_, conv_, "bob"));
  must(fetch_locked(carol_, conv_));
  ASSERT_EQ(must(leaves_of(alice_, conv_, "bob")), 2u);
  // The first sight may be an add between its commit and its registration: reported, kept.
  EXPECT_EQ(must(tidy(alice_, conv_)), Names{"bob"});
  EXPECT_EQ(must(leaves_of(alice_, conv_, "bob")), 2u);
  // Carol is no moderator: she sees them and may not take them out.
  EXPECT_EQ(must(tidy(carol_, conv_)), Names{"bob"});
  EXPECT_EQ(must(tidy(carol_, conv_)), Names{"bob"});
  EXPECT_EQ(must(leaves_of(carol_, conv_, "bob")), 2u);
  EXPECT_EQ(must(tidy(alice_, conv_)), Names{});
  EXPECT_EQ(must(leaves_of(alice_, conv_, "bob")), 0u);

  // Alice's own add that stopped half-way waits for her retry.
  node_.fail_request("POST", conv_path(conv_, "/members"), 1);
  EXPECT_FALSE(run_async(add_member(alice_, "bob", conv_), 30s).has_value());
  EXPECT_EQ(must(tidy(alice_, conv_)), Names{"bob"});
  EXPECT_EQ(must(tidy(alice_, conv_)), Names{"bob"});
  EXPECT_EQ(must(leaves_of(alice_, conv_, "bob")), 2u);
  must(add_member(alice_, "bob", conv_));
  EXPECT_EQ(must(tidy(alice_, conv_)), Names{});
  EXPECT_EQ(must(leaves_of(alice_, conv_, "bob")), 2u);
}

TEST_F(UnfinishedAddsTest, ARemovalCutAfterItsCommitIsFinishedByARetryOrTheNextCheck) {
  const std::string carol_path = conv_path(conv_, "/members/" + carol_->user_id.to_string());
  // A retry sends the member request the first try missed, with no second commit.
  node_.fail_request("DELETE", carol_path, 1);
  EXPECT_FALSE(run_async(remove_member(alice_, conv_, carol_->user_id), 30s).has_value());
  EXPECT_EQ(must(leaves_of(alice_, conv_, "carol")), 0u);
  EXPECT_EQ(node_.members_of(conv_.to_string()), (Names{"alice", "carol"}));
  const std::size_t commits = count_requests(node_, "POST", conv_path(conv_, "/messages"));
  SessionPtr alice = restart_alice();
  must(remove_member(alice, conv_, carol_->user_id));
  EXPECT_EQ(node_.members_of(conv_.to_string()), Names{"alice"});
  EXPECT_EQ(count_requests(node_, "POST", conv_path(conv_, "/messages")), commits);

  // Cut the same way, a channel removal of a kick is finished by the next check.
  must(add_server_member(alice, server_, "bob"));
  node_.fail_request("DELETE", "/v1/servers/" + server_.to_string() + "/channels/" + general_.to_string() +
                                   "/members/" + bob1_->user_id.to_string(), 1);
  EXPECT_FALSE(run_async(remove_server_member_impl(alice, server_, bob1_->user_id, net::BanChoice::none()), 30s)
                   .has_value());
  EXPECT_EQ(channel_members(general_), (Names{"alice", "bob"}));
  EXPECT_EQ(must(leaves_of(alice, general_, "bob")), 0u);
  EXPECT_EQ(must(tidy(alice, general_)), Names{});
  EXPECT_EQ(channel_members(general_), Names{"alice"});
  // The kick itself is finished by its retry.
  must(remove_server_member_impl(alice, server_, bob1_->user_id, net::BanChoice::none()));
  EXPECT_EQ(channel_members(news_), Names{"alice"});
  EXPECT_EQ(server_members(alice), Names{"alice"});
}

}  // namespace unfinished_adds_test
}  // namespace ravik::session::testing
