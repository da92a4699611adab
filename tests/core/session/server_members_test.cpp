// Adding and removing server members against the test node: every public channel's group gains
// or loses all of the member's devices, private channels are left alone, and removed devices
// cannot read what is said afterwards.
#include <gtest/gtest.h>

#include "core/net/endpoints_server_roles.h"
#include "core/session/commit.h"
#include "core/session/groups.h"
#include "core/session/server_members.h"
#include "core/session/servers.h"
#include "i18n/i18n.h"
#include "server_support.h"
#include "testnode/node_servers.h"

namespace ravik::session::testing {
namespace server_members_test {

using ravik::testing::run_async;
using ravik::testing::TempDir;
using Names = std::vector<std::string>;

AsyncResult<std::size_t> leaves_of(SessionPtr session, common::Uuid conv, std::string username) {
  auto guard = co_await session->mls_lock.lock();
  CO_TRY(mls::GroupState group, mls::load_group(*session->mls.provider, group_id_of(conv)));
  co_return mls::member_leaf_indices(group, username, session->node_host).size();
}

AsyncResult<std::uint64_t> epoch_of(SessionPtr session, common::Uuid conv) {
  auto guard = co_await session->mls_lock.lock();
  CO_TRY(mls::GroupState group, mls::load_group(*session->mls.provider, group_id_of(conv)));
  co_return group.epoch();
}

// Feeds the node's stored messages to the device's group the way a reader would, merging the
// commits, and returns the texts it could decrypt. Failures only mean "not readable". The
// device's MLS state is put back afterwards, so the probe leaves no trace.
AsyncResult<Names> decrypt_raw(SessionPtr session, common::Uuid conv, std::vector<testnode::StoredMessage> raw) {
  auto guard = co_await session->mls_lock.lock();
  auto& storage = session->mls.provider->storage;
  struct PutBack {
    mls::MlsStorage& storage;
    mls::StorageSnapshot snapshot;
    ~PutBack() { mls::restore_storage(storage, std::move(snapshot)); }
  } put_back{storage, mls::snapshot_storage(storage)};
  CO_TRY(mls::GroupState group, mls::load_group(*session->mls.provider, group_id_of(conv)));
  Names texts;
  for (const auto& m : raw) {
    auto processed = mls::process_incoming(*session->mls.provider, group, m.ciphertext);
    if (!processed.has_value()) continue;
    if (auto* app = std::get_if<mls::incoming::Application>(&*processed)) {
      texts.emplace_back(app->data.begin(), app->data.end());
    } else if (auto* commit = std::get_if<mls::incoming::Commit>(&*processed)) {
      (void)mls::merge_commit(*session->mls.provider, group, commit->staged);
    }
  }
  co_return texts;
}

// What a channel addition by hand looks like: the device's claim, the commit, the Welcome and
// the node's channel entry (used here for a private channel, which add_server_member skips).
AsyncResult<void> add_to_channel(SessionPtr by, common::Uuid server, common::Uuid channel, std::string username) {
  auto guard = co_await by->mls_lock.lock();
  auto claiming = claim_key_packages_for_group(by, channel, username);
  CO_TRY(ClaimedDevices claimed, co_await std::move(claiming));
  auto committing = commit_with_retry(by, channel, add_members_step(claimed.key_packages));
  CO_TRY(CommitOutcome outcome, co_await std::move(committing));
  auto welcoming = send_welcome(by, channel, claimed.recipients, outcome.welcome, outcome.ratchet_tree);
  CO_TRYV(co_await std::move(welcoming));
  auto registering = net::api_post_server_channel_members(by->api, by->token, server, channel, username);
  CO_TRYV(co_await std::move(registering));
  co_return Result<void>{};
}

// One server of the owner's with two public channels and a private one; bob has two devices.
class ServerMembersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    owner_ = connect("owner", owner_keys_);
    carol_ = connect("carol", random_identity());
    const auto bob_keys = random_identity();
    bob1_ = connect("bob", bob_keys, "bob1");
    bob2_ = connect("bob", bob_keys, "bob2");
    server_ = random_conversation_id();
    general_ = random_conversation_id();
    news_ = random_conversation_id();
    secret_ = random_conversation_id();
    must(create_server(owner_, server_, general_));
    must(create_channel(owner_, server_, news_, "news", false));
    must(create_channel(owner_, server_, secret_, "secret", true));
    // One key package is used up per channel a device is added to.
    for (const auto& s : {carol_, bob1_, bob2_}) {
      for (int i = 0; i < 3; ++i) must(publish_key_package(s));
    }
  }
  SessionPtr connect(const std::string& user, const crypto::IdentityKeys& keys, std::string dir = {}) {
    if (dir.empty()) dir = user;
    return must(connect_profile(exec_.blocking(), node_.address(), user, dir_.path() / dir, keys, false));
  }
  Names channel_members(const common::Uuid& channel) {
    return testnode::channel_member_names(node_, channel.to_string());
  }
  Names server_member_names() {
    Names out;
    for (const auto& m : must(list_server_members(owner_, server_))) out.push_back(m.username);
    return out;
  }
  std::string server_path(const std::string& tail) const { return "/v1/servers/" + server_.to_string() + tail; }
  std::size_t posts_to(const common::Uuid& conv) {
    return count_requests(node_, "POST", "/v1/conversations/" + conv.to_string() + "/messages");
  }

  Executor exec_{1, 2};
  testnode::TestNode node_;
  TempDir dir_;
  crypto::IdentityKeys owner_keys_ = random_identity();
  SessionPtr owner_, carol_, bob1_, bob2_;
  common::Uuid server_, general_, news_, secret_;
};

TEST_F(ServerMembersTest, AddingAMemberJoinsAllItsDevicesToEveryPublicChannelGroup) {
  must(add_server_member(owner_, server_, "bob"));

  EXPECT_EQ(server_member_names(), (Names{"owner", "bob"}));
  EXPECT_EQ(channel_members(general_), (Names{"owner", "bob"}));
  EXPECT_EQ(channel_members(news_), (Names{"owner", "bob"}));
  EXPECT_EQ(channel_members(secret_), (Names{"owner"}));
  EXPECT_EQ(must(leaves_of(owner_, general_, "bob")), 2u);
  EXPECT_EQ(must(leaves_of(owner_, news_, "bob")), 2u);
  EXPECT_EQ(must(leaves_of(owner_, secret_, "bob")), 0u);
  EXPECT_EQ(count_requests(node_, "POST", server_path("/channels/" + secret_.to_string() + "/members")), 0u);

  // Both devices join both public channels from their Welcomes and read what is said there.
  for (const auto& device : {bob1_, bob2_}) {
    Names joined;
    for (const auto& id : must(join_pending(device))) joined.push_back(id.to_string());
    std::sort(joined.begin(), joined.end());
    Names expected{general_.to_string(), news_.to_string()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(joined, expected);
  }
  must(send_message(owner_, news_, "welcome, bob"));
  EXPECT_EQ(texts_of(must(fetch_locked(bob1_, news_))), (Names{"welcome, bob"}));
  EXPECT_EQ(texts_of(must(fetch_locked(bob2_, news_))), (Names{"welcome, bob"}));

  // Again for the same user: the lists are read, nothing is claimed or committed, and the
  // operation ends with the server membership.
  const std::size_t claims = count_requests(node_, "POST", "/v1/key_packages/claim_all");
  const std::size_t commits = posts_to(general_) + posts_to(news_);
  const std::size_t joins = count_requests(node_, "POST", server_path("/members"));
  must(add_server_member(owner_, server_, "bob"));
  EXPECT_EQ(count_requests(node_, "POST", "/v1/key_packages/claim_all"), claims);
  EXPECT_EQ(posts_to(general_) + posts_to(news_), commits);
  EXPECT_EQ(count_requests(node_, "POST", server_path("/members")), joins + 1);
  const auto last = node_.requests().back();
  EXPECT_EQ(last.method, "POST");
  EXPECT_EQ(last.path, server_path("/members"));
}

// The owner's device stops after the node stored the commit of the first channel and before
// its own save: started again, it takes its commit at the next fetch and enters bob in that
// channel as the add would have; a retry of the add finishes the other channel.
TEST_F(ServerMembersTest, AChannelAddStoppedBeforeItsSaveIsFinishedWithItsChannelEntryAfterARestart) {
  // The commit's record before the post goes through; the save after the answer fails.
  owner_->store->fail_next_writes("INSERT INTO kv", 1, 1);
  ASSERT_FALSE(run_async(add_server_member(owner_, server_, "bob"), 30s).has_value());
  EXPECT_EQ(channel_members(general_), (Names{"owner"}));
  owner_.reset();

  SessionPtr owner = connect("owner", owner_keys_);
  must(fetch_locked(owner, general_));
  EXPECT_EQ(channel_members(general_), (Names{"owner", "bob"}));
  EXPECT_EQ(must(leaves_of(owner, general_, "bob")), 2u);

  must(add_server_member(owner, server_, "bob"));
  EXPECT_EQ(channel_members(news_), (Names{"owner", "bob"}));
  EXPECT_EQ(must(leaves_of(owner, news_, "bob")), 2u);
  for (const auto& device : {bob1_, bob2_}) EXPECT_EQ(must(join_pending(device)).size(), 2u);
  for (const auto& channel : {general_, news_}) {
    must(send_message(owner, channel, "welcome, bob"));
    EXPECT_EQ(texts_of(must(fetch_locked(bob1_, channel))), (Names{"welcome, bob"}));
    EXPECT_EQ(texts_of(must(fetch_locked(bob2_, channel))), (Names{"welcome, bob"}));
  }
}

TEST_F(ServerMembersTest, AUserWithoutDevicesToInviteFailsBeforeTheServerMembership) {
  SessionPtr dave = connect("dave", random_identity());  // published no key package
  auto got = run_async(add_server_member(owner_, server_, "dave"), 30s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(count_requests(node_, "POST", server_path("/members")), 0u);
  EXPECT_EQ(server_member_names(), (Names{"owner"}));
  EXPECT_EQ(channel_members(general_), (Names{"owner"}));
}

TEST_F(ServerMembersTest, RemovingAMemberTakesAllItsDevicesOutOfPublicChannelsOnly) {
  must(add_server_member(owner_, server_, "carol"));
  must(join_pending(carol_));
  must(add_server_member(owner_, server_, "bob"));
  must(add_to_channel(owner_, server_, secret_, "bob"));
  must(join_pending(bob1_));
  must(join_pending(bob2_));
  must(fetch_locked(carol_, general_));  // carol's state takes in bob's arrival
  EXPECT_EQ(must(leaves_of(owner_, secret_, "bob")), 2u);

  const std::size_t general_posts = posts_to(general_);
  const std::size_t secret_posts = posts_to(secret_);
  const std::size_t general_before = node_.messages_of(general_.to_string()).size();
  must(remove_server_member_impl(owner_, server_, bob1_->user_id, net::BanChoice::timed(3600)));
  const auto last = node_.requests().back();
  EXPECT_EQ(last.method, "DELETE");
  EXPECT_EQ(last.target, server_path("/members/" + bob1_->user_id.to_string()) + "?ban=true&ban_duration_secs=3600");

  // One commit per public channel took out both devices; the private channel is untouched.
  EXPECT_EQ(posts_to(general_), general_posts + 1);
  EXPECT_EQ(posts_to(secret_), secret_posts);
  EXPECT_EQ(must(leaves_of(owner_, general_, "bob")), 0u);
  EXPECT_EQ(must(leaves_of(owner_, news_, "bob")), 0u);
  EXPECT_EQ(must(leaves_of(owner_, secret_, "bob")), 2u);
  EXPECT_EQ(channel_members(general_), (Names{"owner", "carol"}));
  EXPECT_EQ(channel_members(news_), (Names{"owner", "carol"}));
  EXPECT_EQ(channel_members(secret_), (Names{"owner", "bob"}));
  EXPECT_EQ(server_member_names(), (Names{"owner", "carol"}));
  EXPECT_EQ(count_requests(node_, "DELETE", server_path("/members/" + bob1_->user_id.to_string())), 1u);
  auto bans = must(net::api_get_server_bans(owner_->api, owner_->token, server_));
  ASSERT_EQ(bans.size(), 1u);
  EXPECT_EQ(bans[0].username, "bob");

  // What is said in the channel afterwards reaches carol, and neither of bob's devices: the node
  // no longer serves them the channel, and the ciphertext does not open with their old state.
  must(send_message(owner_, general_, "bob is gone"));
  const auto all = node_.messages_of(general_.to_string());
  const std::vector<testnode::StoredMessage> after(all.begin() + static_cast<std::ptrdiff_t>(general_before),
                                                   all.end());
  ASSERT_EQ(after.size(), 2u);  // the removal commit and the message
  EXPECT_EQ(must(decrypt_raw(carol_, general_, after)), (Names{"bob is gone"}));
  const Names carol_read = texts_of(must(fetch_locked(carol_, general_)));
  ASSERT_FALSE(carol_read.empty());
  EXPECT_EQ(carol_read.back(), "bob is gone");
  for (const auto& device : {bob1_, bob2_}) {
    EXPECT_FALSE(run_async(fetch_locked(device, general_), 30s).has_value());
    EXPECT_EQ(must(decrypt_raw(device, general_, after)), Names{});
  }

  // The private channel still carries bob's devices.
  must(send_message(owner_, secret_, "still here"));
  EXPECT_EQ(texts_of(must(fetch_locked(bob1_, secret_))), (Names{"still here"}));
  EXPECT_EQ(texts_of(must(fetch_locked(bob2_, secret_))), (Names{"still here"}));
}

TEST_F(ServerMembersTest, AMemberInNoChannelCostsOnlyTheServerLevelRequest) {
  must(net::api_post_server_members(owner_->api, owner_->token, server_, "carol"));
  const std::size_t changes = changing_requests(node_);
  must(remove_server_member_impl(owner_, server_, carol_->user_id, net::BanChoice::none()));
  EXPECT_EQ(changing_requests(node_), changes + 1);
  const auto last = node_.requests().back();
  EXPECT_EQ(last.method, "DELETE");
  EXPECT_EQ(last.target, server_path("/members/" + carol_->user_id.to_string()));
  EXPECT_EQ(server_member_names(), (Names{"owner"}));
  EXPECT_TRUE(must(net::api_get_server_bans(owner_->api, owner_->token, server_)).empty());
}

TEST_F(ServerMembersTest, AChannelListingTheMemberWithoutItsDevicesStopsBeforeTheServerLevelRequest) {
  // Carol is a member of the channel conversation on the node, but none of her devices is in
  // the owner's group.
  must(net::api_post_server_members(owner_->api, owner_->token, server_, "carol"));
  must(net::api_post_server_channel_members(owner_->api, owner_->token, server_, general_, "carol"));
  const std::uint64_t epoch_before = must(epoch_of(owner_, general_));
  const std::size_t changes = changing_requests(node_);
  auto got = run_async(remove_server_member_impl(owner_, server_, carol_->user_id, net::BanChoice::permanent()), 30s);
  EXPECT_EQ(error_text(got), format_message(i18n::current_language(), "core-remove-server-member-impl-3",
                                            {{"username", "carol"}}));
  EXPECT_EQ(changing_requests(node_), changes);
  EXPECT_EQ(server_member_names(), (Names{"owner", "carol"}));
  EXPECT_EQ(must(epoch_of(owner_, general_)), epoch_before);
}

TEST_F(ServerMembersTest, ThreeLostRacesOnAChannelEndTheRemovalAndEachChannelCountsAfresh) {
  must(add_server_member(owner_, server_, "bob"));
  const std::size_t general_posts = posts_to(general_);
  node_.refuse_next_commits(general_.to_string(), 3);
  auto lost = run_async(remove_server_member_impl(owner_, server_, bob1_->user_id, net::BanChoice::none()), 30s);
  EXPECT_EQ(error_text(lost), std::string(tr("core-commit-with-retry-1")));
  EXPECT_EQ(posts_to(general_), general_posts + 3);
  EXPECT_EQ(must(leaves_of(owner_, general_, "bob")), 2u);
  EXPECT_EQ(channel_members(general_), (Names{"owner", "bob"}));
  EXPECT_EQ(server_member_names(), (Names{"owner", "bob"}));

  // Two lost races on each channel: both removals still go through.
  node_.refuse_next_commits(general_.to_string(), 2);
  node_.refuse_next_commits(news_.to_string(), 2);
  must(remove_server_member_impl(owner_, server_, bob1_->user_id, net::BanChoice::none()));
  EXPECT_EQ(must(leaves_of(owner_, general_, "bob")), 0u);
  EXPECT_EQ(must(leaves_of(owner_, news_, "bob")), 0u);
  EXPECT_EQ(server_member_names(), (Names{"owner"}));
}

TEST_F(ServerMembersTest, AServerWithoutPublicChannelsGetsOnlyTheServerMembership) {
  testnode::override_channel_list(node_, server_.to_string(),
                                  R"([{"id":")" + secret_.to_string() + R"(","isPrivate":true,"name":"secret"}])");
  const std::size_t changes = changing_requests(node_);
  must(add_server_member(owner_, server_, "bob"));
  EXPECT_EQ(changing_requests(node_), changes + 1);
  EXPECT_EQ(count_requests(node_, "POST", "/v1/key_packages/claim_all"), 0u);
  EXPECT_EQ(count_requests(node_, "GET", "/v1/conversations/" + secret_.to_string() + "/members"), 0u);
  EXPECT_EQ(server_member_names(), (Names{"owner", "bob"}));
  EXPECT_EQ(channel_members(secret_), (Names{"owner"}));
}

}  // namespace server_members_test
}  // namespace ravik::session::testing
