// The sign-in form driven as a user drives it, on the logic tier: what each action sends, and
// what the form shows for the node, the secret kinds and the refusals.
#include <fstream>

#include <gtest/gtest.h>
#include <imgui.h>

#include "common/username.h"
#include "gui/state/profiles.h"
#include "i18n/i18n.h"
#include "support/app_fixture.h"
#include "support/ui_driver.h"

namespace ravik::gui {
namespace sign_in_screen_test {

namespace cmd = backend::command;
namespace ev = backend::event;
using testing::only;

// The window's sign-in screen with the backend replaced by the test.
struct SignInScreen {
  // The language is set before the first frame, because labels are drawn and looked up in the
  // current language. The frames run here let the form appear and send its first node probe, so a
  // test starts with that command already waiting in `commands()`.
  explicit SignInScreen(std::string_view language = "en") {
    i18n::set_language(language);
    frames();
  }
  // Each frame runs the logic before the drawing, so a value a test writes into the form or an
  // event it sends is handled before the widgets are recorded. Without a frame in between, `item`
  // and `shows` still answer from the previous picture.
  void frames(int n = 3) {
    d.run_frames(n, [&] {
      f.app().logic();
      f.app().ui();
    });
  }
  // Gives the live form, so tests can set fields without typing. `std::get` throws once the app
  // has moved to another screen, so this is for use while the sign-in screen is up.
  LoginForm& form() { return std::get<LoginScreen>(f.app().screen).form; }
  const RecordedItem* item(std::string_view label, std::optional<WidgetRole> role = std::nullopt) {
    return d.recorder().find(label, role);
  }
  bool shows(std::string_view label) { return item(label) != nullptr; }
  // Success means the widget was found and clicked, not that it reacted: tests also click disabled
  // buttons to prove that nothing is sent. A failed assertion here returns from this helper, and
  // the calling test goes on.
  void click(std::string_view label, std::optional<WidgetRole> role = std::nullopt) {
    ASSERT_TRUE(d.click(label, role));
    frames(4);
  }
  // The text is added to the end of what the field already holds, so "short" followed by
  // "-and-long-now" gives "short-and-long-now". The focus stays in the field afterwards, which the
  // Enter test relies on.
  void type_into(std::string_view field, std::string text) {
    frames(20);  // a second click within the double-click time would select a word of the field
    click(field, WidgetRole::TextField);
    d.type(std::move(text));
    frames(3);
  }
  // Moves the keyboard focus away from every field.
  void leave_fields() {
    click(tr("gui-app-render-login-12"), WidgetRole::Label);
  }
  // A missing button is reported as a failure of its own, since the returned false alone would let
  // an `EXPECT_FALSE(enabled(...))` pass for a button that is not on screen.
  bool enabled(std::string_view label) {
    const auto* b = item(label, WidgetRole::Button);
    EXPECT_NE(b, nullptr) << label;
    return b != nullptr && b->enabled;
  }
  // A local store for the name on the form's node, as a sign-in on this computer leaves it.
  void make_profile(std::string_view username) {
    // The directory depends on the form's current node address as well as the name, so set the
    // address first. The file holds one letter and is no real database: these tests need it to
    // exist, not to open. The temporary stream closes at the end of its statement, so the file is
    // complete before the next frame.
    auto dir = profile_dir(profile_key(form().node_address, username));
    std::filesystem::create_directories(dir);
    std::ofstream(std::filesystem::path(dir) / "store.sqlite") << "x";
  }

  testing::LogicDriver d;  // the toolkit context comes first
  testing::AppFixture f;
};

std::string password_label() { return std::string(tr("gui-app-render-login-17")); }

TEST(SignInScreen, AsksTheNodeOnceAndAgainWhenTheFieldIsLeftWithAnotherAddress) {
  SignInScreen s;
  // `commands()` hands over what was sent since the previous call, which is why the same query
  // five frames later must come back empty. Keep the result when several checks need it.
  auto probes = only<cmd::FetchNodeInfo>(s.f.commands());
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].node_address, default_node_address());
  s.frames(5);
  EXPECT_TRUE(only<cmd::FetchNodeInfo>(s.f.commands()).empty());

  // Typing alone asks nothing; leaving the field asks for the trimmed address.
  s.type_into("node_address", "/x ");
  EXPECT_TRUE(only<cmd::FetchNodeInfo>(s.f.commands()).empty());
  s.leave_fields();
  probes = only<cmd::FetchNodeInfo>(s.f.commands());
  ASSERT_EQ(probes.size(), 1u);
  // The typed "/x " lands behind the default address already in the field, so the probe carries
  // that address plus "/x", without the trailing space.
  EXPECT_EQ(probes[0].node_address, std::string(default_node_address()) + "/x");

  // A node that did not answer is not asked again for the same address.
  s.f.send(ev::NodeInfoLoaded{probes[0].node_address, std::nullopt});
  s.frames(5);
  EXPECT_TRUE(only<cmd::FetchNodeInfo>(s.f.commands()).empty());
  EXPECT_FALSE(s.form().node_info.has_value());

  // Only spaces: no probe, and the sign-in stays disabled whatever the password.
  s.form().node_address = "   ";
  // The name and the password are both acceptable, which leaves the blank address as the reason
  // for the disabled button.
  s.form().username = "anna";
  s.form().password = "long-enough-password";
  s.frames();
  EXPECT_TRUE(only<cmd::FetchNodeInfo>(s.f.commands()).empty());
  EXPECT_FALSE(s.enabled(tr("gui-app-render-login-23")));
}

TEST(SignInScreen, NodeLineNamesTheNodeAndMarksClosedRegistration) {
  struct Case {
    std::string name, server_name, registration;
    std::string want;
    bool invite_field;
  };
  auto t = [](std::string_view id, std::initializer_list<MessageArg> args) {
    return format_message("en", id, args);
  };
  // The rows cover each choice in the line. A name that differs from the server name shows both,
  // and an equal one is shown once. "closed" adds the suffix while "Closed" does not, so the value
  // is matched with its case. "invite" adds no suffix but brings up the invite field.
  const Case cases[] = {
      {"Home", "home.example", "open", t("gui-app-render-login-7", {{"name", "Home"}, {"server_name", "home.example"}}), false},
      {"home.example", "home.example", "closed", t("gui-app-render-login-8", {{"name", "home.example"}}) + t("gui-app-render-login-9", {}), false},
      {"Home", "Home", "Closed", t("gui-app-render-login-8", {{"name", "Home"}}), false},
      {"Home", "Home", "invite", t("gui-app-render-login-8", {{"name", "Home"}}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.registration);
    SignInScreen s;
    wire::NodeInfo info;
    info.name = c.name;
    info.server_name = c.server_name;
    info.registration = c.registration;
    // An answer for another address than the one asked is not taken.
    s.f.send(ev::NodeInfoLoaded{"https://other.example", info});
    s.frames();
    EXPECT_FALSE(s.shows(c.want));
    s.f.send(ev::NodeInfoLoaded{std::string(default_node_address()), info});
    s.frames();
    EXPECT_TRUE(s.shows(c.want));
    EXPECT_EQ(s.shows("invite_code"), c.invite_field);
  }
}

// The node line arrives while the pointer may be over the form: nothing below it moves.
TEST(SignInScreen, TheNodeLineArrivingMovesNoField) {
  SignInScreen s;
  const auto* before = s.item("username", WidgetRole::TextField);
  ASSERT_NE(before, nullptr);
  // The position is copied as a number before more frames run, so the later comparison does not
  // depend on the old recorded item.
  const float top = before->min_y;
  wire::NodeInfo info;
  info.name = "Home";
  info.server_name = "home.example";
  info.registration = "open";
  s.f.send(ev::NodeInfoLoaded{std::string(default_node_address()), info});
  s.frames();
  ASSERT_TRUE(s.shows(format_message("en", "gui-app-render-login-7", {{"name", "Home"}, {"server_name", "home.example"}})));
  const auto* after = s.item("username", WidgetRole::TextField);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->min_y, top);
}

TEST(SignInScreen, PasswordSignInNeedsTenCharactersAndSendsThePasswordAsTyped) {
  SignInScreen s;
  s.type_into("username", " Anna ");
  s.type_into(password_label(), "ёёёёёёёёё");  // nine two-byte characters
  EXPECT_FALSE(s.enabled(tr("gui-app-render-login-23")));
  // Nine characters take eighteen bytes here, so a check that counted bytes would have enabled the
  // button. The click shows that the disabled button also sends nothing.
  s.click(tr("gui-app-render-login-23"), WidgetRole::Button);
  EXPECT_TRUE(only<cmd::SignInWithSecret>(s.f.commands()).empty());

  s.type_into(password_label(), "ё ");
  EXPECT_TRUE(s.enabled(tr("gui-app-render-login-23")));
  // The code is written straight into the form because no node answer has asked for an invite in
  // this test. It is still sent, trimmed.
  s.form().invite_code = "  code-7 ";
  s.frames();
  s.click(tr("gui-app-render-login-23"), WidgetRole::Button);
  auto sent = only<cmd::SignInWithSecret>(s.f.commands());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].secret.kind, backend::LoginSecret::Kind::kPassword);
  EXPECT_EQ(sent[0].secret.text, "ёёёёёёёёёё ");
  EXPECT_EQ(sent[0].username, "Anna");
  EXPECT_EQ(sent[0].node_address, default_node_address());
  // The store directory is built from the trimmed name, so " Anna " and "Anna" lead to the same
  // local profile.
  EXPECT_EQ(sent[0].profile_dir, profile_dir(profile_key(default_node_address(), "Anna")));
  EXPECT_EQ(sent[0].invite, "code-7");
  EXPECT_EQ(s.form().password, "ёёёёёёёёёё ");  // kept for another attempt after a failure
  EXPECT_TRUE(s.form().busy);
  EXPECT_TRUE(s.shows(tr("gui-app-render-login-27")));
  // While busy nothing more can be sent.
  EXPECT_FALSE(s.enabled(tr("gui-app-render-login-23")));
}

TEST(SignInScreen, EnterInThePasswordFieldSignsInOnlyWhenTheButtonWould) {
  SignInScreen s;
  s.type_into("username", "anna");
  s.type_into(password_label(), "short");
  s.d.press_key(ImGuiKey_Enter);
  s.frames(3);
  EXPECT_TRUE(only<cmd::SignInWithSecret>(s.f.commands()).empty());
  EXPECT_FALSE(s.form().busy);

  s.type_into(password_label(), "-and-long-now");
  s.d.press_key(ImGuiKey_Enter);
  s.frames(3);
  auto sent = only<cmd::SignInWithSecret>(s.f.commands());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].secret.text, "short-and-long-now");
}

TEST(SignInScreen, EmptyPasswordSignsInWithTheStoredKeyOnlyWhenThisComputerHasOne) {
  SignInScreen s;
  s.form().username = "anna";
  s.form().invite_code = "code";
  s.frames();
  EXPECT_FALSE(s.enabled(tr("gui-app-render-login-23")));
  EXPECT_TRUE(s.shows(tr("gui-app-render-login-19")));
  s.make_profile("anna");
  // The store appears while the form is open and the name stays unchanged, so the form has to
  // notice it during later frames for the hint and the button to change.
  s.frames();
  EXPECT_TRUE(s.shows(tr("gui-app-render-login-18")));
  s.click(tr("gui-app-render-login-23"), WidgetRole::Button);
  auto sent = only<cmd::SignIn>(s.f.commands());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].username, "anna");
  EXPECT_TRUE(only<cmd::SignInWithSecret>(s.f.commands()).empty());
}

TEST(SignInScreen, SecretPhraseIsSentUntrimmedAndEnabledByItsTrimmedText) {
  SignInScreen s;
  s.form().username = "anna";
  s.click(tr("gui-app-render-login-14"), WidgetRole::Selectable);
  EXPECT_EQ(s.form().secret_kind, LoginSecretKind::SecretPhrase);
  s.form().phrase = "   ";
  s.frames();
  EXPECT_FALSE(s.enabled(tr("gui-app-render-login-24")));
  s.type_into("phrase", "alpha beta ");
  EXPECT_TRUE(s.enabled(tr("gui-app-render-login-24")));
  s.click(tr("gui-app-render-login-24"), WidgetRole::Button);
  auto sent = only<cmd::SignInWithSecret>(s.f.commands());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].secret.kind, backend::LoginSecret::Kind::kRecoveryPhrase);
  // The three spaces set earlier stay in front of the typed text and reach the backend unchanged.
  // Trimming decides whether the button is enabled, not what is sent.
  EXPECT_EQ(sent[0].secret.text, "   alpha beta ");
  EXPECT_EQ(s.form().phrase, "   alpha beta ");
  EXPECT_EQ(s.form().last_request, 1);
}

TEST(SignInScreen, NoPasswordCreatesOrSignsInWithTheKeyOfThisComputer) {
  SignInScreen s;
  s.form().username = "anna";
  s.click(tr("gui-app-render-login-15"), WidgetRole::Selectable);
  EXPECT_TRUE(s.shows(tr("gui-app-render-login-22")));

  // No key for the name yet: nothing is sent and the form says what to do.
  s.click(tr("gui-app-render-login-23"), WidgetRole::Button);
  EXPECT_TRUE(only<cmd::SignIn>(s.f.commands()).empty());
  EXPECT_EQ(s.form().error, tr("gui-app-render-login-26"));
  EXPECT_TRUE(s.shows(tr("gui-app-render-login-26")));
  // Choosing the current kind again keeps the error; another kind removes it.
  s.click(tr("gui-app-render-login-15"), WidgetRole::Selectable);
  EXPECT_TRUE(s.form().error.has_value());
  s.click(tr("gui-app-render-login-13"), WidgetRole::Selectable);
  EXPECT_FALSE(s.form().error.has_value());
  s.click(tr("gui-app-render-login-15"), WidgetRole::Selectable);

  s.form().invite_code = " inv ";
  s.frames();
  s.click(tr("gui-app-render-login-25"), WidgetRole::Button);
  auto created = only<cmd::CreateAccount>(s.f.commands());
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].username, "anna");
  EXPECT_EQ(created[0].invite, "inv");
  EXPECT_EQ(s.form().last_request, 2);

  // No backend answers in this test, so the busy state left by the account creation is cleared by
  // hand; the sign-in button could not be used otherwise.
  s.form().busy = false;
  s.make_profile("anna");
  s.frames();
  s.click(tr("gui-app-render-login-23"), WidgetRole::Button);
  EXPECT_EQ(only<cmd::SignIn>(s.f.commands()).size(), 1u);
}

TEST(SignInScreen, PastedLinksFillTheAddressAndTheInviteCode) {
  struct Case {
    std::string pasted;
    std::string address;
    std::string code;
  };
  // A link gives its scheme and host as the address, with the scheme in lower case and the port
  // kept. The code is taken from an invite path; a user link still sets the address but leaves the
  // code empty. Text that is no link changes neither field.
  const Case cases[] = {
      {"https://chat.example/invite/abc123", "https://chat.example", "abc123"},
      {"HTTP://chat.example:8080/invite/abc123", "http://chat.example:8080", "abc123"},
      {"https://chat.example/u/bob", "https://chat.example", ""},
      {"just some words", std::string(default_node_address()), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pasted);
    SignInScreen s;
    s.type_into("invite_link", c.pasted);
    EXPECT_EQ(s.form().node_address, c.address);
    EXPECT_EQ(s.form().invite_code, c.code);
  }
  // A whole invite link in the code field leaves only its code; a bare code stays as typed.
  SignInScreen s;
  s.form().invite_code = "https://chat.example/invite/zz9";
  s.frames();
  EXPECT_EQ(s.form().invite_code, "zz9");
  s.type_into("invite_code", "-x");
  EXPECT_EQ(s.form().invite_code, "zz9-x");
}

TEST(SignInScreen, UserNameRuleHintFollowsTheName) {
  for (std::string_view lang : {"en", "ru"}) {
    SignInScreen s(lang);
    s.form().username = "a";
    s.frames();
    // The expected hint is asked for after the screen has set the language, so both sides are
    // produced under the same one.
    auto hint = common::hint("a");
    ASSERT_TRUE(hint.has_value());
    EXPECT_TRUE(s.shows(*hint)) << lang;
  }
}

TEST(SignInScreen, RefusalsAreShownByTheKindOfAttemptInBothLanguages) {
  struct Case {
    LoginSecretKind kind;
    std::string_view button;
    std::string_view want;
  };
  const Case cases[] = {
      {LoginSecretKind::Password, "gui-app-render-login-23", "gui-app-drain-events-1"},
      {LoginSecretKind::SecretPhrase, "gui-app-render-login-24", "gui-app-drain-events-2"},
      {LoginSecretKind::NoPassword, "gui-app-render-login-25", "gui-app-drain-events-3"},
  };
  for (std::string_view lang : {"en", "ru"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(lang) + " " + std::string(c.want));
      SignInScreen s(lang);
      s.form().username = "anna";
      // Every secret is filled in for every case, so the button of whichever kind is chosen can be
      // used. The password has exactly ten characters, the shortest length accepted.
      s.form().password = "0123456789";
      s.form().phrase = "alpha";
      s.form().secret_kind = c.kind;
      s.frames();
      s.click(tr(c.button), WidgetRole::Button);
      // The attempt must be under way before the refusal is sent. The event carries no text, so
      // the form has to pick the message from the kind of attempt it made.
      ASSERT_TRUE(s.form().busy);
      s.f.send(ev::SignInRejected{});
      s.frames();
      EXPECT_FALSE(s.form().busy);
      EXPECT_TRUE(s.shows(format_message(lang, c.want, {})));
    }
    // The key of this computer asked for a name it has no key for.
    SignInScreen s(lang);
    s.form().username = "anna";
    s.form().secret_kind = LoginSecretKind::NoPassword;
    s.frames();
    // No event is sent here: the form itself refuses, because no local key exists for the name.
    s.click(tr("gui-app-render-login-23"), WidgetRole::Button);
    EXPECT_TRUE(s.shows(format_message(lang, "gui-app-render-login-26", {}))) << lang;
  }
}

TEST(SignInScreen, FailureTextsOfTheBackendAreShownAsTheyCome) {
  SignInScreen s;
  s.form().username = "anna";
  s.form().password = "0123456789";
  s.frames();
  s.click(tr("gui-app-render-login-23"), WidgetRole::Button);
  std::string outdated = format_message("en", "core-check-status-1", {{"field", "9.0.0"}, {"field2", "https://get.example"}});
  s.f.send(ev::SignInFailed{outdated});
  s.frames();
  EXPECT_TRUE(s.shows(outdated));
  EXPECT_FALSE(s.shows(tr("gui-app-render-login-27")));
}

TEST(SignInScreen, InstallOfferRunsTheInstallAndClosesTheWindowOnlyWhenItSucceeds) {
  for (bool succeeds : {false, true}) {
    testing::LogicDriver d;
    testing::AppFixture f;
    LoginForm form;
    auto [tx, rx] = make_channel<backend::BackendCommand>();
    int installs = 0, closes = 0;
    LoginSystem system;
    // The panel is drawn directly with replaced system calls, so no real install or window is
    // touched. Answering true here makes the install offer appear.
    system.from_temp_dir = [] { return true; };
    system.install = [&]() -> Result<void> {
      ++installs;
      if (!succeeds) return fail("no");
      return {};
    };
    system.close_window = [&] { ++closes; };
    auto frame = [&] { render_login_panel(form, tx, system); };
    d.run_frames(3, frame);
    EXPECT_NE(d.recorder().find(tr("gui-app-render-login-2")), nullptr);
    ASSERT_TRUE(d.click(tr("gui-app-render-login-3"), WidgetRole::Button));
    d.run_frames(4, frame);
    // Four frames follow the click, so a count of one also shows that the install is not repeated
    // on each frame.
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(closes, succeeds ? 1 : 0);
  }
}

TEST(SignInScreen, ColumnsFollowTheAvailableWidth) {
  struct Case {
    float available;
    LoginColumns want;
  };
  // Two columns take 360 + 480 and a gap of 64, 904 in all, and need 20 on each side, so they
  // start at 944. At 1200 the rest is (1200 - 904) / 2 = 148. At 943 the form stands alone at (943
  // - 480) / 2 = 231.5. At 200 it keeps a width of 280 and starts at 0, wider than the space.
  const Case cases[] = {{943, {231.5F, 0, 480}}, {944, {20, 360, 480}}, {200, {0, 0, 280}}, {1200, {148, 360, 480}}};
  for (const auto& c : cases) {
    auto got = login_columns(c.available);
    EXPECT_EQ(got.leading, c.want.leading) << c.available;
    EXPECT_EQ(got.intro_width, c.want.intro_width) << c.available;
    EXPECT_EQ(got.form_width, c.want.form_width) << c.available;
  }
  EXPECT_EQ(recovery_phrase_column(200), (std::pair{0.0F, 280.0F}));
  // The column is centred at its full width: (1000 - 560) / 2 = 220. In the narrow case above it
  // stops shrinking at 280.
  EXPECT_EQ(recovery_phrase_column(1000), (std::pair{220.0F, 560.0F}));
}

TEST(RecoveryPhraseScreen, ContinueWaitsForTheTickAndOpensTheChat) {
  SignInScreen s;
  std::string phrase;
  for (int i = 0; i < 24; ++i) phrase += (i ? " " : "") + std::string("abandon");
  // This event replaces the sign-in screen, so `form()` must not be used from here on.
  s.f.send(ev::Registered{{}, "anna", "anna@node", testing::test_uuid(3), phrase});
  s.frames();
  ASSERT_TRUE(std::holds_alternative<RecoveryPhraseScreen>(s.f.app().screen));
  const auto* shown = s.item(phrase);
  ASSERT_NE(shown, nullptr);
  // The phrase wraps inside the column and never widens it.
  EXPECT_LE(shown->max_x - shown->min_x, 560 - 28);
  EXPECT_FALSE(s.enabled(tr("gui-app-render-recovery-phrase-5")));
  s.click(tr("gui-app-render-recovery-phrase-5"), WidgetRole::Button);
  ASSERT_TRUE(std::holds_alternative<RecoveryPhraseScreen>(s.f.app().screen));
  s.click(tr("gui-app-render-recovery-phrase-4"), WidgetRole::Checkbox);
  EXPECT_TRUE(s.enabled(tr("gui-app-render-recovery-phrase-5")));
  // Unticking has to disable the button again, so the tick is a condition that must still hold at
  // the moment of leaving. The third click sets it once more before continuing.
  s.click(tr("gui-app-render-recovery-phrase-4"), WidgetRole::Checkbox);
  EXPECT_FALSE(s.enabled(tr("gui-app-render-recovery-phrase-5")));
  s.click(tr("gui-app-render-recovery-phrase-4"), WidgetRole::Checkbox);
  s.click(tr("gui-app-render-recovery-phrase-5"), WidgetRole::Button);
  ASSERT_TRUE(std::holds_alternative<ChatScreen>(s.f.app().screen));
  EXPECT_EQ(s.f.chat().username, "anna");
}

}  // namespace sign_in_screen_test
}  // namespace ravik::gui
