#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "backend_support.h"
#include "common/address.h"
#include "core/net/endpoints_identity.h"
#include "core/net/node_api.h"
#include "crypto/key_packages.h"
#include "crypto/mls_storage.h"
#include "i18n/i18n.h"

namespace ravik::backend::testing {
namespace listener_test {

std::vector<std::string> texts_of(const wake::FetchedMessages& batch) {
  std::vector<std::string> out;
  for (const auto& m : batch.messages) out.push_back(m.text);
  return out;
}

// Alice in a backend, Carol as a plain session, one conversation between them that Alice
// joined through the backend.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    carol_ = plain_session(exec_, node_.address(), "carol", dir_.path() / "carol");
    alice_.send(command::SignInWithSecret{LoginSecret{LoginSecret::Kind::kPassword, kAlicePassword}, node_.address(),
                                          (dir_.path() / "alice").string(), "alice", std::nullopt});
    alice_.next_of<event::SignedIn>();
    ASSERT_TRUE(eventually([&] { return node_.websocket_sessions_of("alice") == 1; }, 10s));
    ASSERT_TRUE(eventually([&] { return requests_to(node_, "POST", "/v1/key_packages") >= 5; }, 30s));
    conversation_ = must(session::start_group_conversation(carol_, {"alice"}, true));
    alice_.send(command::AcceptPendingInvites{});
    EXPECT_EQ(alice_.next_of<event::InfoText>().text, i18n::tr("gui-backend-spawn-backend-6"));
  }

  void send_from_carol(std::string text) { must(session::send_message(carol_, conversation_, std::move(text))); }

  // Waits for the next batch after the `seen` first ones.
  wake::FetchedMessages batch_after(std::size_t seen) {
    EXPECT_TRUE(eventually([&] { return alice_.batches().size() > seen; }, 20s));
    auto all = alice_.batches();
    if (all.size() <= seen) throw std::runtime_error("no batch");
    return all[seen];
  }

  // Alice's fetches try again within a test, and her store is at hand to fail its writes.
  BackendOptions alice_options() {
    BackendOptions o = quick_options();
    o.prepare_session = [this](session::Session& s) {
      s.fetch_settings.fetch_retry_first = 50ms;
      s.fetch_settings.fetch_retry_longest = 200ms;
      // A row that keeps failing is not shown unstored while these tests watch it wait.
      s.fetch_settings.row_attempts = 1000;
      std::lock_guard lock(alice_store_mutex_);
      alice_store_ = s.store;
    };
    return o;
  }
  std::shared_ptr<store::Store> alice_store() {
    std::lock_guard lock(alice_store_mutex_);
    return alice_store_.lock();
  }
  std::string messages_path() const { return "/v1/conversations/" + conversation_.to_string() + "/messages"; }

  static constexpr const char* kAlicePassword = "alice-password-1";
  testnode::TestNode node_;
  ravik::testing::TempDir dir_;
  Executor exec_{1, 2};
  session::SessionPtr carol_;
  // Not owned: the store's pool must go with the backend's executors, before the test.
  std::mutex alice_store_mutex_;
  std::weak_ptr<store::Store> alice_store_;
  Backend alice_{alice_options()};
  Uuid conversation_;
};

TEST_F(ListenerTest, ANoticeStartsOneFetchAndOneBatch) {
  send_from_carol("hello");
  auto batch = batch_after(0);
  EXPECT_EQ(batch.conversation_id, conversation_);
  ASSERT_EQ(texts_of(batch), std::vector<std::string>{"hello"});
  EXPECT_EQ(batch.messages[0].sender_user_id, carol_->user_id);
  EXPECT_EQ(alice_.batches().size(), 1u);
}

// Every text of every batch so far, in order.
std::vector<std::string> all_texts(Backend& backend) {
  std::vector<std::string> out;
  for (const auto& batch : backend.batches()) {
    for (const auto& m : batch.messages) out.push_back(m.text);
  }
  return out;
}

TEST_F(ListenerTest, ReconnectsSoonAfterACleanCloseAndLaterAfterAnErrorAndFetchesWhatCameMeanwhile) {
  const auto upgrades = [&] { return requests_to(node_, "GET", "/v1/ws"); };
  std::size_t before = upgrades();
  auto closed_at = std::chrono::steady_clock::now();
  node_.drop_websockets();
  ASSERT_TRUE(eventually([&] { return upgrades() > before && node_.websocket_sessions_of("alice") == 1; }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 1000ms);

  // The next upgrade fails; while the listener waits, a message comes whose notice nobody gets.
  before = upgrades();
  node_.fail_path("/v1/ws", 1, 503);
  node_.drop_websockets();
  ASSERT_TRUE(eventually([&] { return upgrades() > before; }, 10s));
  auto failed_at = std::chrono::steady_clock::now();
  send_from_carol("while away");
  ASSERT_TRUE(eventually([&] { return node_.websocket_sessions_of("alice") == 1; }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - failed_at, 1400ms);

  // Back on line, it is fetched without waiting for another notice, and only once.
  ASSERT_TRUE(eventually([&] { return all_texts(alice_) == std::vector<std::string>{"while away"}; }, 10s));
  send_from_carol("after");
  ASSERT_TRUE(eventually([&] { return all_texts(alice_).size() == 2; }, 10s));
  EXPECT_EQ(all_texts(alice_), (std::vector<std::string>{"while away", "after"}));
}

TEST_F(ListenerTest, AFetchThatFailsAfterANoticeIsTriedAgain) {
  node_.fail_request("GET", messages_path(), 2, 503);
  send_from_carol("hello");
  ASSERT_TRUE(eventually([&] { return all_texts(alice_) == std::vector<std::string>{"hello"}; }, 10s));
  EXPECT_GE(requests_to(node_, "GET", messages_path()), 3u);
}

// With the store unable to write, the user is told once; the notices that keep coming start
// no fetch of their own, and once the store writes again every message comes, once.
TEST_F(ListenerTest, AStoreThatCannotWriteIsSaidOnceAndItsMessagesComeWhenItWritesAgain) {
  alice_.pending();
  const std::size_t fetches = requests_to(node_, "GET", messages_path());
  alice_store()->fail_next_writes("INSERT INTO messages", 1000);
  for (const char* text : {"one", "two", "three"}) send_from_carol(text);
  const std::string said = i18n::format_message(i18n::current_language(), "gui-store-write-failed",
                                                {{"e", "disk I/O error (injected)"}});
  event::ErrorText error = alice_.next_of<event::ErrorText>(10s);
  EXPECT_EQ(error.text, said);
  ASSERT_TRUE(eventually([&] { return requests_to(node_, "GET", messages_path()) >= fetches + 4; }, 10s));
  EXPECT_TRUE(all_texts(alice_).empty());
  alice_store()->fail_next_writes("INSERT INTO messages", 0);
  ASSERT_TRUE(eventually([&] { return all_texts(alice_).size() >= 3; }, 10s));
  EXPECT_EQ(all_texts(alice_), (std::vector<std::string>{"one", "two", "three"}));
  for (const BackendEvent& e : alice_.pending()) {
    if (const auto* again = std::get_if<event::ErrorText>(&e)) {
      EXPECT_NE(again->text, said);
    }
  }
}

TEST_F(ListenerTest, AnAccountKeyChangeStopsTheListenerForGood) {
  // Another device of Alice changes the account key.
  auto keys = must(net::password_identity(net::node_api_base(node_.address()), "alice", kAlicePassword));
  auto other = plain_session(exec_, node_.address(), "alice", dir_.path() / "alice2", keys);
  auto fresh = *crypto::IdentityKeys::from_seed(crypto::random_bytes(32));
  const std::string address = other->user_at_node();
  const Bytes input = common::key_change_signing_input(as_bytes(address), fresh.public_key());
  net::KeyChange change{fresh.public_key(), crypto::sign_with_identity(keys, input),
                        crypto::sign_with_identity(fresh, input), other->device_id,
                        crypto::sign_device_cert(fresh, as_bytes(address), mls::signer_public_key(other->mls))};
  must(net::api_post_identity_change_key(other->api, other->token, change));

  const auto upgrades = [&] { return requests_to(node_, "GET", "/v1/ws"); };
  const std::size_t before = upgrades();
  alice_.pending();
  node_.drop_websockets();
  ASSERT_TRUE(eventually([&] { return upgrades() == before + 1; }, 10s));
  // Longer than several error delays: no further attempt, and nothing told to the interface.
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(upgrades(), before + 1);
  EXPECT_EQ(node_.websocket_sessions_of("alice"), 0u);
  EXPECT_TRUE(alice_.pending().empty());
}

TEST(ListenerStall, AStalledUpgradeGivesWayToAReconnectAfterItsLimit) {
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  BackendOptions options = quick_options();
  options.listen.connect.upgrade = 400ms;
  options.listen.after_error = 200ms;
  // The first upgrade is taken in and never answered.
  node.hang_path("/v1/ws", 1);
  const auto upgrades = [&] { return requests_to(node, "GET", "/v1/ws"); };
  Backend alice(options);
  alice.send(command::CreateAccount{node.address(), (dir.path() / "alice").string(), "alice", std::nullopt});
  alice.next_of<event::Registered>();
  ASSERT_TRUE(eventually([&] { return upgrades() >= 1; }, 10s));
  const auto stalled_at = std::chrono::steady_clock::now();
  EXPECT_EQ(node.websocket_sessions_of("alice"), 0u);
  ASSERT_TRUE(eventually([&] { return node.websocket_sessions_of("alice") == 1; }, 10s));
  const auto waited = std::chrono::steady_clock::now() - stalled_at;
  EXPECT_EQ(upgrades(), 2u);
  // The stalled attempt ran to its limit, then the listener waited as after any error.
  EXPECT_GE(waited, 550ms);
  EXPECT_LT(waited, 5s);
}

}  // namespace listener_test
}  // namespace ravik::backend::testing
