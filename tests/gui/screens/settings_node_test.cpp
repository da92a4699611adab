// The settings window's account groups against the loopback node: the application with its
// real backend thread, driven by label on the logic tier; other devices and contacts are plain
// sessions of their own.
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "backend/backend_support.h"
#include "core/session/session.h"
#include "crypto/identity.h"
#include "gui/state/profiles.h"
#include "gui/screens/settings_window.h"
#include "i18n/i18n.h"
#include "support/app_fixture.h"
#include "support/ui_driver.h"

namespace ravik::gui {
namespace settings_node_test {

using namespace std::chrono_literals;
using backend::testing::Backend;
using backend::testing::must;
using backend::testing::plain_session;
using testing::LogicDriver;
namespace cmd = backend::command;
namespace ev = backend::event;
namespace fs = std::filesystem;

backend::LoginSecret password(std::string text) {
  return backend::LoginSecret{backend::LoginSecret::Kind::kPassword, std::move(text)};
}
// The phrase is made from the identity keys themselves, so signing in with it lets a Client act as
// the same account as a plain session opened with those keys.
backend::LoginSecret phrase_of(const crypto::IdentityKeys& keys) {
  return backend::LoginSecret{backend::LoginSecret::Kind::kRecoveryPhrase, *crypto::to_mnemonic(keys)};
}

// One application with the real backend thread; frames are drawn by the desk's driver.
class Client {
 public:
  // The callbacks given to the backend hold a pointer to this object, so a Client must stay where
  // it was made until its backend has ended.
  Client() {
    AppServices services;
    services.window = window_;
    services.notifier = std::make_shared<testing::RecordingNotifier>();
    services.start_backend = [this](Sender<backend::BackendEvent> ev, Receiver<backend::BackendCommand> cmd,
                                    std::function<void()> repaint) {
      backend::BackendThreadOptions options;
      options.workers = 2;
      // Fulfils the promise that the destructor waits on, which is how the test learns that the
      // backend is done.
      options.on_exit = [this] { done_.set_value(); };
      // Wraps the application's own repaint request: that is passed on first, then the counter
      // goes up under the lock and any waiting test thread is woken. The backend runs on threads
      // of its own, hence the mutex.
      auto wake = [this, repaint = std::move(repaint)] {
        repaint();
        std::lock_guard lock(mu_);
        ++wakes_;
        cv_.notify_all();
      };
      backend::spawn_backend(std::move(ev), std::move(wake), std::move(cmd), std::move(options));
    };
    services.timing.refresh_after = 1s;
    services.system_locales = [] { return std::string("en"); };
    services.install_fonts = false;
    app = std::make_unique<GuiApp>(std::move(services));
  }
  // The application has to go first and by hand. Being the first member it would otherwise be
  // destroyed last, after the mutex and the condition variable that the backend's wake callback
  // still uses. Waiting for the exit signal keeps those members alive until the backend has
  // finished, and a backend that hangs becomes a test failure after 60 seconds.
  ~Client() {
    app.reset();  // closes the command channel: the backend ends
    EXPECT_EQ(done_.get_future().wait_for(60s), std::future_status::ready);
  }
  int wakes() {
    std::lock_guard lock(mu_);
    return wakes_;
  }
  // Returns when the counter differs from the value seen, or after the time limit. The caller
  // reads the counter before drawing, so a wake that comes during the drawing ends the wait at
  // once and isn't missed.
  void wait_for_wake(int seen, std::chrono::milliseconds at_most) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, at_most, [&] { return wakes_ != seen; });
  }
  // Null whenever another screen is up, so tests use it both to wait for a sign-in and to notice a
  // sign-out.
  ChatState* chat() {
    auto* c = std::get_if<ChatScreen>(&app->screen);
    return c == nullptr ? nullptr : c->state.get();
  }
  void send(backend::BackendCommand c) { (void)app->commands->send(std::move(c)); }

  std::unique_ptr<GuiApp> app;

 private:
  // Set up before the constructor body runs, which hands it to the services.
  std::shared_ptr<testing::FakeWindow> window_ = std::make_shared<testing::FakeWindow>();
  std::promise<void> done_;
  std::mutex mu_;
  std::condition_variable cv_;
  int wakes_ = 0;
};

// The toolkit context, the data folder and the node that the clients share. The clients take
// turns: the driver draws one of them at a time.
struct Desk {
  // The temporary folder already exists when the body runs, and the variables point the data and
  // runtime folders into it. Clients have to be created after the desk so that they find their
  // profiles there.
  Desk() {
    i18n::set_language("en");
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  }
  LogicDriver driver;
  ravik::testing::TempDir dir;
  testnode::TestNode node;

  // The recorder holds what was drawn last, whichever client that was, so a lookup is only about
  // the client whose frames ran just before it.
  void frames(Client& c, int n = 2) {
    driver.run_frames(n, [&] {
      c.app->logic();
      c.app->ui();
    });
  }
  // Draws frames of `c` until `done` holds, waiting on its backend in between.
  bool frames_until(Client& c, const std::function<bool()>& done, std::chrono::seconds limit = 90s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Read before the frames are drawn; see wait_for_wake().
      int seen = c.wakes();
      frames(c);
      if (done()) return true;
      // The short limit draws the client again even without a wake from the backend, which covers
      // changes that come from timers.
      c.wait_for_wake(seen, 100ms);
    }
    return false;
  }
  const RecordedItem* find(std::string_view label, std::optional<WidgetRole> role = std::nullopt) const {
    return driver.recorder().find(label, role);
  }
  // For labels with a changing tail, such as a code or a time; gives the first match. The item
  // belongs to the recorder, so callers copy the text they need before drawing again.
  const RecordedItem* find_prefix(std::string_view prefix) const {
    for (const auto& item : driver.recorder().items()) {
      if (item.label.starts_with(prefix)) return &item;
    }
    return nullptr;
  }
  // The result only says that the label was there to click. A greyed-out button gives true as
  // well, so the effect has to be checked separately.
  bool click(Client& c, std::string_view label, std::optional<WidgetRole> role = std::nullopt) {
    bool ok = driver.click(label, role);
    frames(c, 5);  // hover, press, release, then a frame that shows the outcome
    return ok;
  }
  void type_into(Client& c, std::string_view field, std::string text) {
    frames(c, 20);  // a second click within the double-click time would select a word
    ASSERT_TRUE(click(c, field, WidgetRole::TextField));
    driver.type(std::move(text));
    frames(c, 3);
  }
  // Signs the client in with the secret into its own profile folder for the store.
  void sign_in(Client& c, backend::LoginSecret secret, const std::string& username, const fs::path& store_dir) {
    // Works only on a client that is still at the login screen, since std::get throws for any
    // other. The address goes into the form by hand because the command is sent directly and not
    // through the form.
    std::get<LoginScreen>(c.app->screen).form.node_address = node.address();
    c.send(cmd::SignInWithSecret{std::move(secret), node.address(), store_dir.string(), username, std::nullopt});
    ASSERT_TRUE(frames_until(c, [&] { return c.chat() != nullptr; })) << "not signed in";
    // The folder that belongs to the profile key can differ from the store folder passed in, so it
    // is created here.
    fs::create_directories(profile_dir(c.chat()->profile_key));
  }
  // As the home menu's settings entry does, then the group.
  void open_settings(Client& c, SettingsGroup group) {
    // Needs a signed-in client, as chat() is used without a check.
    c.chat()->settings_open = true;
    c.chat()->settings_group = group;
    c.send(cmd::FetchDevices{});
    frames(c);
  }
};

std::vector<std::string> texts_of(const std::vector<session::FetchedMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.text);
  return out;
}

// The guard lives until the awaited fetch has finished, so the session's lock is held for the
// whole of it. The session is taken by value, which keeps it alive for as long as the coroutine
// runs.
AsyncResult<std::vector<session::FetchedMessage>> fetch_locked(session::SessionPtr s, Uuid conversation) {
  auto guard = co_await s->mls_lock.lock();
  co_return co_await session::fetch_new_messages(s, conversation);
}

// Bob and Alice's first device in one conversation, made through sessions of their own; the
// first device's profile folder ("alice1") is then free for an application.
struct AliceAndBob {
  // The order matters: bob's key packages must be on the node before alice can add him to a
  // conversation, and he has to accept the welcome to become part of it. Alice's session is a
  // local variable and ends with the constructor, which is what frees her folder.
  AliceAndBob(Desk& desk, std::optional<std::string> first_text) {
    bob = plain_session(exec, desk.node.address(), "bob", desk.dir.path() / "bob");
    auto first = plain_session(exec, desk.node.address(), "alice", desk.dir.path() / "alice1", keys);
    must(session::upload_key_packages(bob));
    conversation = must(session::start_direct_conversation(first, "bob", true));
    must(session::accept_pending_welcomes(bob));
    if (first_text) must(session::send_message(first, conversation, *first_text));
  }
  // Declared before the session, so it is destroyed after it.
  Executor exec{1, 2};
  // Random for each test; sessions and applications that use these keys are devices of one and the
  // same account.
  crypto::IdentityKeys keys = *crypto::IdentityKeys::from_seed(crypto::random_bytes(32));
  session::SessionPtr bob;
  Uuid conversation;
};

TEST(SettingsOnNode, ASecondDeviceIsListedDisconnectedFromTheDevicesGroupAndReadsNothingNew) {
  Desk desk;
  AliceAndBob talk(desk, std::nullopt);
  auto& [exec, keys, bob, conversation] = talk;
  // The same keys with another store folder make a second device of alice, and this plain session
  // plays its part without an application.
  auto second = plain_session(exec, desk.node.address(), "alice", desk.dir.path() / "alice2", keys);
  must(session::accept_pending_welcomes(second));

  Client alice;
  desk.sign_in(alice, phrase_of(keys), "alice", desk.dir.path() / "alice1");
  desk.open_settings(alice, SettingsGroup::Devices);
  // Waits for the data and for the drawn button, because the list can arrive a frame before the
  // rows are on screen.
  ASSERT_TRUE(desk.frames_until(alice, [&] { return alice.chat()->devices.size() == 2 && desk.find("Disable"); }));
  EXPECT_NE(desk.find_prefix("last seen "), nullptr);
  // Exactly one row is this device's, and only the other one has the button.
  std::size_t own_rows = 0, buttons = 0;
  for (const auto& item : desk.driver.recorder().items()) {
    own_rows += item.label.ends_with(" — this device") ? 1 : 0;
    buttons += item.label == "Disable" ? 1 : 0;
  }
  EXPECT_EQ(own_rows, 1U);
  EXPECT_EQ(buttons, 1U);

  ASSERT_TRUE(desk.click(alice, "Disable", WidgetRole::Button));
  // The first click only turns the button into this question; the second one carries the request
  // out.
  ASSERT_TRUE(desk.click(alice, "Really disconnect?", WidgetRole::Button));
  ASSERT_TRUE(desk.frames_until(alice, [&] { return desk.find("disconnected") != nullptr; }))
      << alice.chat()->status_text;
  EXPECT_EQ(desk.find("Disable"), nullptr);
  bool revoked = false;
  // Compared by device id, so that disconnecting the wrong device wouldn't pass.
  for (const auto& d : alice.chat()->devices) revoked = revoked || (d.id == second->device_id && d.revoked);
  EXPECT_TRUE(revoked);

  must(session::send_message(bob, conversation, "after the disconnect"));
  auto fetched = ravik::testing::TestLoop::shared().run(fetch_locked(second, conversation), 30s);
  // A refused fetch is a valid outcome for a disconnected device. If the fetch does succeed, the
  // new message must not be among the texts.
  if (fetched.has_value()) {
    for (const auto& text : texts_of(*fetched)) EXPECT_NE(text, "after the disconnect");
  }
}

TEST(SettingsOnNode, HistoryTransferRunsBetweenTheTwoDevicesGroupsWithOneCodeOnBoth) {
  Desk desk;
  AliceAndBob talk(desk, "before the second device");
  const auto& keys = talk.keys;

  // Opens the folder in which the first device stored the conversation, so this is the side that
  // has history to give.
  Client old_device;
  desk.sign_in(old_device, phrase_of(keys), "alice", desk.dir.path() / "alice1");
  Client new_device;
  desk.sign_in(new_device, phrase_of(keys), "alice", desk.dir.path() / "alice2");

  desk.open_settings(new_device, SettingsGroup::Devices);
  ASSERT_TRUE(desk.frames_until(new_device, [&] { return desk.find("Transfer history from another device"); }));
  ASSERT_TRUE(desk.click(new_device, "Transfer history from another device", WidgetRole::Button));
  std::string new_code;
  ASSERT_TRUE(desk.frames_until(new_device, [&] {
    // The prefix is six characters long, so substr(6, 6) takes the six that follow it. The code is
    // copied because the next frames replace the recorded items.
    const RecordedItem* status = desk.find_prefix("Code: ");
    if (status == nullptr) return false;
    new_code = status->label.substr(6, 6);
    return true;
  }));

  // From here the driver draws the old device. The new one gets no frames, but its backend thread
  // keeps running.
  desk.open_settings(old_device, SettingsGroup::Devices);
  std::string request_label;
  ASSERT_TRUE(desk.frames_until(old_device, [&] {
    // The request row starts with the opening quotation mark around the device's name, which is
    // enough to find it without knowing the name.
    const RecordedItem* row = desk.find_prefix("“");
    if (row == nullptr) return false;
    request_label = row->label;
    return true;
  }));
  // Both people compare this code by eye, so it must be the very one that the new device showed.
  EXPECT_TRUE(request_label.ends_with(" asks for history · code " + new_code)) << request_label << " / " << new_code;
  ASSERT_TRUE(desk.click(old_device, "Transfer", WidgetRole::Button));
  ASSERT_TRUE(desk.frames_until(old_device, [&] { return desk.find_prefix("Sent: ") != nullptr; }))
      << old_device.chat()->history_status.value_or("");
  // The answered request leaves the list.
  EXPECT_TRUE(desk.frames_until(old_device, [&] { return desk.find_prefix("“") == nullptr; }));

  // Back to the new device, whose frames now take in what its backend received in the meantime.
  ASSERT_TRUE(desk.frames_until(new_device, [&] { return desk.find_prefix("History transferred") != nullptr; }))
      << new_device.chat()->history_status.value_or("");
  EXPECT_TRUE(new_device.chat()->history_finished);
}

TEST(SettingsOnNode, ChangedPasswordSignsInOnAFreshProfileAndTheOldOneNoLonger) {
  Desk desk;
  Client anna;
  // The store folder is worked out from the node address and the name, as the application does for
  // its profiles. The node is new, so this first sign-in also creates the account.
  desk.sign_in(anna, password("first-password-1"), "anna", profile_dir(profile_key(desk.node.address(), "anna")));
  desk.open_settings(anna, SettingsGroup::Security);
  ASSERT_TRUE(desk.click(anna, "Change password", WidgetRole::Button));
  desk.type_into(anna, "Current password or secret phrase", "first-password-1");
  desk.type_into(anna, "New password (at least 10 characters)", "second-password-2");
  desk.type_into(anna, "New password again", "second-password-2");
  ASSERT_TRUE(desk.click(anna, "Change", WidgetRole::Button));
  // The end of the progress flag says nothing about success, so the message and its error flag are
  // checked next.
  ASSERT_TRUE(desk.frames_until(anna, [&] { return !anna.chat()->password_change_in_progress; }));
  EXPECT_FALSE(anna.chat()->password_message_is_error) << anna.chat()->password_message.value_or("");
  EXPECT_NE(desk.find("Password changed. Your other devices will ask you to sign in with the new password."), nullptr);
  // Success closes the form and wipes the typed password from the state.
  EXPECT_FALSE(anna.chat()->password_form_open);
  EXPECT_TRUE(anna.chat()->password_new.empty());

  {
    // A bare backend with an unused folder, so nothing stored in anna's profile can help it sign
    // in.
    Backend fresh;
    fresh.send(cmd::SignInWithSecret{password("second-password-2"), desk.node.address(),
                                     (desk.dir.path() / "fresh-new").string(), "anna", std::nullopt});
    EXPECT_EQ(fresh.next_of<ev::SignedIn>(60s).username, "anna");
  }
  {
    Backend old;
    old.send(cmd::SignInWithSecret{password("first-password-1"), desk.node.address(),
                                   (desk.dir.path() / "fresh-old").string(), "anna", std::nullopt});
    bool rejected = false;
    // Unrelated events are passed over. A sign-in ends the loop with rejected still false and
    // fails the test, while both kinds of refusal count. The 60 seconds apply to each event, not
    // to the whole loop.
    for (;;) {
      auto e = old.next(60s);
      if (std::holds_alternative<ev::SignedIn>(e)) break;
      if (std::holds_alternative<ev::SignInRejected>(e) || std::holds_alternative<ev::SignInFailed>(e)) {
        rejected = true;
        break;
      }
    }
    EXPECT_TRUE(rejected);
  }
}

TEST(SettingsOnNode, AccountDeletionWaitsForItsConfirmationThenSignsOut) {
  Desk desk;
  Client anna;
  const fs::path profile = profile_dir(profile_key(desk.node.address(), "anna"));
  desk.sign_in(anna, password("first-password-1"), "anna", profile);
  // Shows that the account exists on the node, without which its absence at the end would prove
  // nothing.
  ASSERT_TRUE(desk.node.user_id_of("anna").has_value());
  desk.open_settings(anna, SettingsGroup::Security);
  // The node's page links arrive on their own and push the section down; the auto-sized window
  // follows a frame later. Until both happened a click would land beside its target.
  ASSERT_TRUE(desk.frames_until(anna, [&] { return anna.chat()->node_doc_links.has_value(); }));
  desk.frames(anna, 3);
  ASSERT_TRUE(desk.click(anna, "Delete account", WidgetRole::Button));
  desk.type_into(anna, "Password to delete the account", "first-password-1");
  // Not ticked: the button is greyed out and a click does nothing.
  const RecordedItem* forever = desk.find("Delete forever", WidgetRole::Button);
  ASSERT_NE(forever, nullptr);
  EXPECT_FALSE(forever->enabled);
  ASSERT_TRUE(desk.click(anna, "Delete forever", WidgetRole::Button));
  // Extra frames give a deletion started by mistake time to show before the flag is checked.
  desk.frames(anna, 5);
  EXPECT_FALSE(anna.chat()->deletion_in_progress);
  ASSERT_NE(anna.chat(), nullptr);

  ASSERT_TRUE(desk.click(anna, "I understand this can't be undone", WidgetRole::Checkbox));
  ASSERT_TRUE(desk.find("Delete forever", WidgetRole::Button)->enabled);
  ASSERT_TRUE(desk.click(anna, "Delete forever", WidgetRole::Button));
  // Leaving the chat screen is the sign that the deletion went through; until then chat() is not
  // null.
  ASSERT_TRUE(desk.frames_until(anna, [&] { return anna.chat() == nullptr; }));
  ASSERT_TRUE(std::holds_alternative<LoginScreen>(anna.app->screen));
  // The deletion has to clear three places: the profile folder on this machine, the session, which
  // ends with a message on the login form, and the account on the node.
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_NE(std::get<LoginScreen>(anna.app->screen).form.error, std::nullopt);
  EXPECT_FALSE(desk.node.user_id_of("anna").has_value());
}

}  // namespace settings_node_test
}  // namespace ravik::gui
