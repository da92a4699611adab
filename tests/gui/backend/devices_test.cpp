// The devices section: the account's devices and disconnecting one of the others, which leaves
// every conversation it shared with this device.
#include <gtest/gtest.h>

#include "core/session/groups.h"
#include "core/voice/audio_stream.h"
#include "crypto/mls_groups.h"
#include "gui/backend/devices.h"
#include "message_support.h"

namespace ravik::backend::testing {
namespace devices_test {

// The session pointer is taken by value, so the coroutine frame keeps the session alive while it
// is suspended. The guard lives until the fetch has ended, so no other holder of mls_lock can
// change the group state halfway through.
AsyncResult<std::vector<session::FetchedMessage>> fetch_locked(session::SessionPtr s, Uuid conversation) {
  auto guard = co_await s->mls_lock.lock();
  co_return co_await session::fetch_new_messages(s, conversation);
}

std::vector<std::string> texts(const std::vector<session::FetchedMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.text);
  return out;
}

// Alice's two devices and Bob in one conversation; the first device's profile is then free for
// a backend.
class DevicesTest : public ::testing::Test {
 protected:
  // The order matters: bob's key packages must be on the node before alice can add him, and each
  // side accepts its welcomes only after the step that produces them. Both alice sessions are
  // built from the same keys_, which makes them two devices of one account.
  void SetUp() override {
    bob_ = plain_session(exec_, node_.address(), "bob", dir_.path() / "bob");
    auto first = plain_session(exec_, node_.address(), "alice", dir_.path() / "alice1", keys_);
    must(session::upload_key_packages(bob_));
    conversation_ = must(session::start_direct_conversation(first, "bob", true));
    must(session::accept_pending_welcomes(bob_));
    second_ = plain_session(exec_, node_.address(), "alice", dir_.path() / "alice2", keys_);
    must(session::accept_pending_welcomes(second_));
    // The backend signs in on the same alice1 directory next, so this handle on the profile is let
    // go first.
    first.reset();
    backend_.send(command::SignInWithSecret{LoginSecret{LoginSecret::Kind::kRecoveryPhrase, *crypto::to_mnemonic(keys_)},
                                            node_.address(), (dir_.path() / "alice1").string(), "alice", std::nullopt});
    backend_.next_of<event::SignedIn>();
  }

  // Fetches first, so that bob's group has taken in the commits waiting on the node, then looks
  // for a leaf with the second device's signature key. A missing group throws instead of giving
  // false, since false is what the tests expect after a disconnect.
  bool bob_sees_the_second_device() {
    must(fetch_locked(bob_, conversation_));
    auto group = mls::load_group(*bob_->mls.provider, session::group_id_of(conversation_));
    if (!group.has_value()) throw std::runtime_error("bob has no group");
    return mls::member_leaf_index(*group, mls::signer_public_key(second_->mls)).has_value();
  }

  // Members are destroyed bottom up: the backend and the sessions go before the executor, and the
  // directory and the node they work with go after that.
  EnglishTexts english_;
  testnode::TestNode node_;
  ravik::testing::TempDir dir_;
  Executor exec_{1, 2};
  crypto::IdentityKeys keys_ = *crypto::IdentityKeys::from_seed(crypto::random_bytes(32));
  session::SessionPtr bob_;
  session::SessionPtr second_;
  Uuid conversation_;
  Backend backend_;
};

TEST_F(DevicesTest, ADisconnectedDeviceLeavesTheConversationAndReadsNothingNew) {
  ASSERT_TRUE(bob_sees_the_second_device());
  // The second device reads everything sent so far, so the fetch at the end can bring only what
  // came after the disconnect.
  must(fetch_locked(second_, conversation_));
  // The first device has seen the second one join.
  backend_.send(command::Refresh{});
  events_until_settled(backend_);

  backend_.send(command::DisconnectDevice{second_->device_id});
  auto listed = backend_.next_of<event::Devices>(60s);
  bool revoked = false;
  // A disconnected device stays in the list with its revoked flag set, so the test looks for the
  // flag and not for a missing entry.
  for (const auto& d : listed.devices) revoked = revoked || (d.id == second_->device_id && d.revoked);
  EXPECT_TRUE(revoked);
  EXPECT_EQ(requests_to(node_, "DELETE", "/v1/devices/" + second_->device_id.to_string()), 1u);

  // This check also fetches: bob has applied the removal before he encrypts the next message.
  EXPECT_FALSE(bob_sees_the_second_device());
  must(session::send_message(bob_, conversation_, "after the disconnect"));
  // Run without must(), because either outcome is accepted: the fetch may fail for the
  // disconnected device, or succeed without the new text.
  auto fetched = ravik::testing::TestLoop::shared().run(fetch_locked(second_, conversation_), 30s);
  if (fetched.has_value()) {
    for (const auto& text : texts(*fetched)) EXPECT_NE(text, "after the disconnect");
  }
}

TEST_F(DevicesTest, ThisDeviceCannotBeDisconnectedFromItself) {
  backend_.send(command::FetchDevices{});
  auto own = backend_.next_of<event::Devices>().this_device;
  backend_.send(command::DisconnectDevice{own});
  EXPECT_EQ(backend_.next_of<event::ErrorText>().text,
            "could not disconnect the device: this device can't be disconnected from itself");
  auto listed = backend_.next_of<event::Devices>();
  EXPECT_EQ(listed.devices.size(), 2u);
  // No DELETE was sent, so the refusal came before the node was asked.
  EXPECT_EQ(requests_to(node_, "DELETE", "/v1/devices/" + own.to_string()), 0u);
}

TEST_F(DevicesTest, AnUnknownDeviceIsDeletedOnTheNodeWithNoGroupTouched) {
  const auto before = node_.messages_of(conversation_.to_string()).size();
  const Uuid stranger = crypto::random_uuid_v4();
  backend_.send(command::DisconnectDevice{stranger});
  // The node does not know it either: its refusal is the command's failure.
  EXPECT_TRUE(backend_.next_of<event::ErrorText>().text.starts_with("could not disconnect the device: "));
  backend_.next_of<event::Devices>();
  EXPECT_EQ(requests_to(node_, "DELETE", "/v1/devices/" + stranger.to_string()), 1u);
  // A commit would have added to the conversation's messages, so an equal count shows that no
  // group was changed.
  EXPECT_EQ(node_.messages_of(conversation_.to_string()).size(), before);
}

TEST_F(DevicesTest, FetchingDevicesWithoutARequestListsAnEmptyRequestListAndNoCode) {
  backend_.send(command::FetchDevices{});
  auto listed = backend_.next_of<event::Devices>();
  EXPECT_EQ(listed.devices.size(), 2u);
  EXPECT_TRUE(backend_.next_of<event::HistoryRequests>().requests.empty());
  for (const auto& e : events_until_settled(backend_)) {
    EXPECT_FALSE(std::holds_alternative<event::HistoryTransferStatus>(e));
  }
}

TEST_F(DevicesTest, ADeviceDisconnectedWhileItsCommitFailsLosesItsLeafAtTheNextRefresh) {
  ASSERT_TRUE(bob_sees_the_second_device());
  backend_.send(command::Refresh{});
  events_until_settled(backend_);

  // One failure only, on the path that takes the commit. The DELETE uses another path and still
  // goes through, which leaves the device revoked but its leaf in the group until the refresh
  // commits the removal.
  node_.fail_request("POST", "/v1/conversations/" + conversation_.to_string() + "/messages", 1, 400);
  backend_.send(command::DisconnectDevice{second_->device_id});
  backend_.next_of<event::Devices>(60s);
  EXPECT_EQ(requests_to(node_, "DELETE", "/v1/devices/" + second_->device_id.to_string()), 1u);
  EXPECT_TRUE(bob_sees_the_second_device());

  backend_.send(command::Refresh{});
  events_until_settled(backend_);
  EXPECT_FALSE(bob_sees_the_second_device());
}

// The settings window's audio device lists come from the backend, with or without a session.
TEST(AudioDeviceLists, FetchDevicesAnswersWithTheCallModulesLists) {
  EnglishTexts english;
  Backend backend;
  backend.send(command::FetchDevices{});
  auto lists = backend.next_of<event::AudioDevices>();
  EXPECT_EQ(lists.inputs, voice::input_device_names());
  EXPECT_EQ(lists.outputs, voice::output_device_names());
}

}  // namespace devices_test
}  // namespace ravik::backend::testing
