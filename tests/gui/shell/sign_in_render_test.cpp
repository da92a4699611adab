// The sign-in and recovery-phrase screens on the real renderer: their states in both languages
// as screenshots, and the window signing up, restoring and signing in against the loopback node.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "gui/shell/app.h"
#include "gui/state/profiles.h"
#include "core/net/error_advice.h"
#include "core/net/http_client.h"
#include "gui/backend/emit.h"
#include "gui/backend/thread.h"
#include "i18n/i18n.h"
#include "support/render_harness.h"
#include "support/temp_dir.h"
#include "testnode/test_node.h"

namespace ravik::gui {
namespace sign_in_render_test {

using namespace std::chrono_literals;
using testing::RenderDriver;

// Drives a GuiApp frame by frame through Window, which starts the app with one of two backends.
// With the fake one the window keeps both channel ends, so a test plays the backend by sending
// events and drawing frames to have them taken in. With the real one a backend thread talks to a
// test node, and frames_until draws and sleeps in turn until the result shows. The live tests go
// in a fixed order: fill the form, type the secret, click the submit button, wait for the attempt
// to end, then look at the screen. Label lookups go through tr, so the language must be set before
// them.
std::size_t word_count(const std::string& text) {
  std::istringstream in(text);
  std::size_t n = 0;
  // Extraction skips any run of whitespace, so double spaces or line breaks between words do not
  // add to the count, and an empty text gives 0.
  for (std::string w; in >> w;) ++n;
  return n;
}

// The window with its own data folder; the backend is the real one unless `fake_backend`.
struct Window {
  // The data folder is set in the process environment before the app is built. The variable is
  // shared by the whole process, so a later Window redirects it; the tests therefore keep each
  // window in its own scope. If the driver fails, app stays null, which is why every test asserts
  // driver.ok() before drawing.
  explicit Window(bool fake_backend, int width = 1200, int height = 800) : driver(width, height) {
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    if (!driver.ok()) return;
    AppServices services;
    services.window = driver.window();
    services.notifier = default_notifier();
    if (fake_backend) {
      // Nothing reads the commands, so a submitted form stays busy until the test sends an answer
      // itself. Both optionals are empty until the app calls this function.
      services.start_backend = [this](Sender<backend::BackendEvent> ev, Receiver<backend::BackendCommand> cmd,
                                      std::function<void()>) {
        events.emplace(std::move(ev));
        commands.emplace(std::move(cmd));
      };
    } else {
      services.start_backend = [this](Sender<backend::BackendEvent> ev, Receiver<backend::BackendCommand> cmd,
                                      std::function<void()> repaint) {
        backend::BackendThreadOptions options;
        options.workers = 2;
        // Fulfils the promise the destructor waits on. A promise can be set only once, so a Window
        // can start one real backend in its life.
        options.on_exit = [this] { backend_done.set_value(); };
        // Runs on the backend's side while the test thread may be asleep in frames_until. The
        // counter changes under the mutex that the waiter holds when it checks its condition, so a
        // wake cannot slip in between that check and the sleep.
        auto wake = [this, repaint = std::move(repaint)] {
          repaint();
          std::lock_guard lock(mu);
          ++wakes;
          cv.notify_all();
        };
        backend::spawn_backend(std::move(ev), std::move(wake), std::move(cmd), std::move(options));
        // Tells the destructor that on_exit is to be expected; without a real backend the promise
        // is never set and the wait would last its full 60 s.
        live = true;
      };
    }
    // A fixed locale keeps the host's settings out of the tests. Those that want another language
    // set it after the window is built.
    services.system_locales = [] { return std::string("en"); };
    services.install_fonts = false;
    app = std::make_unique<GuiApp>(std::move(services));
  }
  ~Window() {
    app.reset();  // closes the command channel: the backend ends
    if (live) {
      // The wake and exit callbacks hold a pointer to this Window and use its mutex, counter and
      // promise, so the backend has to be finished before those members are destroyed.
      EXPECT_EQ(backend_done.get_future().wait_for(60s), std::future_status::ready);
    }
  }
  void frames(int n = 3) {
    driver.run_frames(n, [&] {
      app->logic();
      app->ui();
    });
  }
  void shot(const std::string& name) {
    driver.screenshot(name, [&] {
      app->logic();
      app->ui();
    });
  }
  // Draws frames until `done` holds, waiting on the backend's events in between.
  bool frames_until(const std::function<bool()>& done, std::chrono::seconds limit = 90s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int seen = 0;
      {
        std::lock_guard lock(mu);
        // The count is read before drawing. If it is 4 here and the backend wakes the window
        // during the two frames, it is 5 by the time of the wait, which then returns at once
        // instead of missing the event.
        seen = wakes;
      }
      frames(2);
      if (done()) return true;
      std::unique_lock lock(mu);
      // The 100 ms cap keeps frames coming when no wake arrives, for changes that depend on time
      // or on drawing alone; with the fake backend it is the only pace.
      cv.wait_for(lock, 100ms, [&] { return wakes != seen; });
    }
    return false;
  }
  // Throws std::bad_variant_access once the window has left the sign-in screen, so code that may
  // run after a successful sign-in uses get_if instead. The reference is into the screen variant
  // and must not be kept across frames that may change the screen.
  LoginForm& form() { return std::get<LoginScreen>(app->screen).form; }
  // What the sign-in form shows, for the message of a failed wait.
  std::string form_state() {
    auto* login = std::get_if<LoginScreen>(&app->screen);
    if (login == nullptr) return "not on the sign-in screen";
    // The phrase is given by its length alone, so a failed test does not print the words.
    return fmt::format("busy {} error \"{}\" phrase {} bytes", login->form.busy, login->form.error.value_or(""),
                       login->form.phrase.size());
  }
  bool click(std::string_view label, std::optional<WidgetRole> role = std::nullopt) {
    bool ok = driver.click(label, role);
    // The frames let the window act on the click before the caller looks at the result; the
    // returned value says only whether the driver made the click.
    frames(4);
    return ok;
  }
  void type_into(std::string_view field, std::string text) {
    frames(20);  // a second click within the double-click time would select a word of the field
    // A failed assertion here returns from this helper alone. The calling test goes on, with the
    // failure recorded.
    ASSERT_TRUE(click(field, WidgetRole::TextField));
    driver.type(std::move(text));
    frames(3);
    ASSERT_TRUE(click(tr("gui-app-render-login-12"), WidgetRole::Label));  // leaves the field
  }
  bool shows(std::string_view label) { return driver.recorder().find(label) != nullptr; }
  // The attempt under way has ended: signed in, or refused.
  bool settled() {
    // Any screen other than sign-in counts as an end, the recovery phrase included. A form that
    // has not been submitted also counts, so this is meaningful only after the submit click has
    // made the form busy.
    auto* login = std::get_if<LoginScreen>(&app->screen);
    return login == nullptr || !login->form.busy;
  }
  ChatState* chat() {
    auto* c = std::get_if<ChatScreen>(&app->screen);
    return c != nullptr ? c->state.get() : nullptr;
  }

  // Members are destroyed in reverse order: the app goes before the driver whose window it was
  // given, and the folder goes last, when nothing is left to write into it.
  ravik::testing::TempDir dir;
  RenderDriver driver;
  std::optional<Sender<backend::BackendEvent>> events;
  std::optional<Receiver<backend::BackendCommand>> commands;
  std::promise<void> backend_done;
  bool live = false;
  std::mutex mu;
  std::condition_variable cv;
  int wakes = 0;
  std::unique_ptr<GuiApp> app;
};

// Fills the form for `address` and `username` and picks the secret kind by its button.
void fill(Window& w, const std::string& address, const std::string& username, std::string_view kind) {
  w.form().node_address = address;
  w.frames();
  // The node's answer to the probe adds its line above the fields and moves them down: a click
  // sent before it came could land where a field was a frame earlier.
  ASSERT_TRUE(w.frames_until([&] { return w.form().node_info.has_value(); }));
  w.type_into("username", username);
  // The kind is a message key, not a label, so the button is found in whichever language is set.
  ASSERT_TRUE(w.click(tr(kind), WidgetRole::Selectable));
}

TEST(SignInRender, FormStatesInBothLanguages) {
  for (std::string_view lang : {"en", "ru"}) {
    SCOPED_TRACE(std::string(lang));
    {
      Window w(true);
      ASSERT_TRUE(w.driver.ok());
      i18n::set_language(lang);
      w.frames();
      wire::NodeInfo info;
      info.name = "Ravik Home";
      info.server_name = "home.example";
      info.registration = "invite";
      // The answer names the default address because this test leaves the form's address as it
      // was.
      w.events->send(backend::event::NodeInfoLoaded{std::string(default_node_address()), info});
      w.form().username = "a";
      w.frames();
      EXPECT_TRUE(w.shows("invite_code"));
      w.form().username = "anna";
      w.form().password = "0123456789";
      w.frames();
      ASSERT_TRUE(w.click(tr("gui-app-render-login-23"), WidgetRole::Button));
      w.events->send(backend::event::SignInRejected{});
      w.frames();
      EXPECT_TRUE(w.shows(tr("gui-app-drain-events-1")));
      w.shot(fmt::format("sign-in-error-{}", lang));

      ASSERT_TRUE(w.click(tr("gui-app-render-login-14"), WidgetRole::Selectable));
      w.shot(fmt::format("sign-in-phrase-{}", lang));
      ASSERT_TRUE(w.click(tr("gui-app-render-login-15"), WidgetRole::Selectable));
      // No event follows this click, so the form stays busy and the screenshot has a steady state
      // to show.
      ASSERT_TRUE(w.click(tr("gui-app-render-login-25"), WidgetRole::Button));
      EXPECT_TRUE(w.shows(tr("gui-app-render-login-27")));
      w.shot(fmt::format("sign-in-busy-{}", lang));
    }
    {
      // A narrow window: one column, with the name above the form.
      Window w(true, 700, 800);
      ASSERT_TRUE(w.driver.ok());
      i18n::set_language(lang);
      wire::NodeInfo info;
      info.name = "home.example";
      info.server_name = "home.example";
      info.registration = "closed";
      w.frames();
      w.events->send(backend::event::NodeInfoLoaded{std::string(default_node_address()), info});
      w.frames();
      // The node's name equals its server name, so the line is expected to give it once. The text
      // for closed registration is joined to it, and the two must appear as one label.
      EXPECT_TRUE(w.shows(format_message(lang, "gui-app-render-login-8", {{"name", "home.example"}}) +
                          std::string(tr("gui-app-render-login-9"))));
      EXPECT_TRUE(w.shows("Ravik"));
      w.shot(fmt::format("sign-in-narrow-{}", lang));
    }
  }
}

TEST(SignInRender, ConnectionFailuresAreExplainedAndWhatWasTypedStays) {
  for (std::string_view lang : {"en", "ru"}) {
    SCOPED_TRACE(std::string(lang));
    Window w(true);
    ASSERT_TRUE(w.driver.ok());
    i18n::set_language(lang);
    w.frames();
    // A plain http address of another computer: one line beside it says what that leaves open.
    w.form().node_address = "http://192.0.2.10:8080";
    w.form().username = "anna";
    w.form().password = "correct horse battery";
    w.frames();
    EXPECT_TRUE(w.shows(tr("gui-login-plain-http")));
    w.shot(fmt::format("sign-in-plain-http-{}", lang));
    w.form().node_address = "https://home.example";
    w.frames();
    EXPECT_FALSE(w.shows(tr("gui-login-plain-http")));
    ASSERT_TRUE(w.click(tr("gui-app-render-login-23"), WidgetRole::Button));
    const Error untrusted = Error::with("SSL peer certificate or SSH remote key was not OK: SSL certificate problem",
                                        net::TransportError{60, false, false});
    // The event is built by the backend's own error conversion, so the check covers the way from a
    // transport error to the text shown: the advice must appear and the raw library message must
    // not.
    w.events->send(backend::sign_in_error_event(untrusted));
    w.frames();
    EXPECT_TRUE(w.shows(tr("core-untrusted-certificate")));
    EXPECT_FALSE(w.shows("SSL peer certificate or SSH remote key was not OK: SSL certificate problem"));
    EXPECT_EQ(w.form().password, "correct horse battery");
    w.shot(fmt::format("sign-in-untrusted-certificate-{}", lang));

    // Signed in; a file's part is refused by the node's proxy.
    w.events->send(backend::event::SignedIn{{}, "anna", "anna@home.example", Uuid{}});
    w.frames();
    ASSERT_NE(w.chat(), nullptr);
    const std::string refused = format_message(lang, "gui-backend-sent-callback-1", {{"e", tr("core-body-too-large")}});
    w.events->send(backend::event::ErrorText{refused});
    w.frames();
    EXPECT_EQ(w.chat()->status_text, refused);
    w.shot(fmt::format("upload-refused-413-{}", lang));
  }
}

TEST(SignInRender, OnlyPlainHttpToAnotherComputerIsCalledUnencrypted) {
  struct Case {
    std::string_view address;
    bool warned;
  };
  const Case cases[] = {
      {"http://node.example", true},        {" HTTP://192.0.2.10:8080/ ", true}, {"http://u:p@node.example", true},
      {"http://127.0.0.1:8080", false},     {"http://127.1.2.3", false},         {"http://localhost:9", false},
      {"http://[::1]:8080/", false},        {"http://[::2]/", true},             {"https://node.example", false},
      {"http://127.0.0.1.example", true},   {"node.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_http_off_this_computer(c.address), c.warned) << c.address;
}

TEST(SignInRender, WindowSignsUpRestoresWithThePhraseAndSignsInByPassword) {
  // One node serves all the blocks below, so accounts made in one exist in the next, while each
  // Window starts from an empty data folder. Only the id and the phrase are carried over by the
  // test.
  testnode::TestNode node;
  Uuid anna;
  std::string phrase;
  {
    Window w(false);
    ASSERT_TRUE(w.driver.ok());
    i18n::set_language("en");
    fill(w, node.address(), "anna", "gui-app-render-login-15");
    // The node answered the probe of the new address.
    ASSERT_TRUE(w.frames_until([&] { return w.form().node_info.has_value(); }));
    const auto& info = *w.form().node_info;
    EXPECT_EQ(info.server_name, node.server_name());
    EXPECT_TRUE(w.shows(info.name == info.server_name
                            ? format_message("en", "gui-app-render-login-8", {{"name", info.name}})
                            : format_message("en", "gui-app-render-login-7",
                                             {{"name", info.name}, {"server_name", info.server_name}})));
    ASSERT_TRUE(w.click(tr("gui-app-render-login-25"), WidgetRole::Button));
    ASSERT_TRUE(w.frames_until([&] { return w.settled(); })) << w.form_state();
    // Signing up stops at the phrase screen; the chat opens only after the box is ticked and the
    // button pressed.
    ASSERT_TRUE(std::holds_alternative<RecoveryPhraseScreen>(w.app->screen)) << w.form_state();
    phrase = std::get<RecoveryPhraseScreen>(w.app->screen).recovery_phrase;
    EXPECT_EQ(word_count(phrase), 24u);
    w.frames();
    EXPECT_TRUE(w.shows(phrase));
    w.shot("recovery-phrase-live-en");
    ASSERT_TRUE(w.click(tr("gui-app-render-recovery-phrase-4"), WidgetRole::Checkbox));
    ASSERT_TRUE(w.click(tr("gui-app-render-recovery-phrase-5"), WidgetRole::Button));
    ASSERT_NE(w.chat(), nullptr);
    anna = w.chat()->own_user_id;
    EXPECT_EQ(node.user_id_of("anna"), anna.to_string());
    EXPECT_EQ(w.app->node_address, node.address());
    w.frames();
    w.shot("signed-in-live-en");
  }
  {
    // The 24 words typed into the form of a fresh profile open the same account.
    Window w(false);
    ASSERT_TRUE(w.driver.ok());
    fill(w, node.address(), "anna", "gui-app-render-login-14");
    w.type_into("phrase", phrase);
    ASSERT_TRUE(w.click(tr("gui-app-render-login-24"), WidgetRole::Button));
    ASSERT_TRUE(w.frames_until([&] { return w.settled(); })) << w.form_state();
    ASSERT_NE(w.chat(), nullptr) << w.form_state();
    // The same id from an empty profile shows that the phrase alone led back to the account.
    EXPECT_EQ(w.chat()->own_user_id, anna);
  }
  {
    // A password for a name the node does not know creates that account; then the refusals.
    Window w(false);
    ASSERT_TRUE(w.driver.ok());
    fill(w, node.address(), "bob", "gui-app-render-login-13");
    w.type_into(tr("gui-app-render-login-17"), "bob-password-1");
    ASSERT_TRUE(w.click(tr("gui-app-render-login-23"), WidgetRole::Button));
    ASSERT_TRUE(w.frames_until([&] { return w.settled(); })) << w.form_state();
    ASSERT_NE(w.chat(), nullptr) << w.form_state();
    EXPECT_EQ(node.user_id_of("bob"), w.chat()->own_user_id.to_string());
  }
  {
    Window w(false);
    ASSERT_TRUE(w.driver.ok());
    fill(w, node.address(), "bob", "gui-app-render-login-13");
    w.type_into(tr("gui-app-render-login-17"), "wrong-password-2");
    ASSERT_TRUE(w.click(tr("gui-app-render-login-23"), WidgetRole::Button));
    // Waits on the form rather than settled(): a refusal must leave the sign-in screen in place,
    // and if the window signed in after all, form() would throw and fail the test.
    ASSERT_TRUE(w.frames_until([&] { return !w.form().busy; }));
    EXPECT_EQ(w.form().error, tr("gui-app-drain-events-1"));

    node.refuse_old_client_next(1, "9.0.0", "https://ravik.example/get");
    w.type_into(tr("gui-app-render-login-17"), "bob-password-1");
    ASSERT_TRUE(w.click(tr("gui-app-render-login-23"), WidgetRole::Button));
    ASSERT_TRUE(w.frames_until([&] { return !w.form().busy; }));
    // The expected text carries the version and the address handed to the node above, so it also
    // proves that both reach the user.
    std::string outdated = format_message("en", "core-check-status-1",
                                          {{"field", "9.0.0"}, {"field2", "https://ravik.example/get"}});
    EXPECT_EQ(w.form().error, outdated);
    EXPECT_TRUE(w.shows(outdated));
    w.shot("sign-in-outdated-en");

    std::string down;
    {
      testnode::TestNode gone;
      // The node is destroyed at the end of this block, which leaves an address that was valid a
      // moment ago and no longer has that node behind it.
      down = gone.address();
    }
    w.form().node_address = down;
    w.type_into(tr("gui-app-render-login-17"), "bob-password-1");
    ASSERT_TRUE(w.click(tr("gui-app-render-login-23"), WidgetRole::Button));
    ASSERT_TRUE(w.frames_until([&] { return !w.form().busy; }));
    ASSERT_TRUE(w.form().error.has_value());
    EXPECT_FALSE(w.form().error->empty());
    // The details of the earlier, reachable node must not remain beside the new address.
    EXPECT_FALSE(w.form().node_info.has_value());
  }
}

}  // namespace sign_in_render_test
}  // namespace ravik::gui
