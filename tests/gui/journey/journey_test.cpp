// One person's session with real programs: Alice (English, an account with a password) and
// Boris (Russian, an account without one), joined for a group by Carol (English, no password), on
// a display of the journey's own, against the test node, driven with real pointer and key events.
// The steps run in order in one process and share the programs; each step is a case of its own,
// so a failing step is named in the report and the next ones still run (on what the failing one
// left).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "journey/journey_client.h"
#include "support/x11_session.h"

namespace ravik::gui::journey {
namespace journey_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Everything the steps share, made by the first step and ended by the environment at the end.
struct World {
  std::unique_ptr<testing::X11Session> x;
  testing::ChildProcess node;
  std::string node_address;
  fs::path root;
  fs::path shots;
  std::unique_ptr<Client> alice;  // English, password
  std::unique_ptr<Client> boris;  // Russian, no password
  std::unique_ptr<Client> carol;  // English, no password; joins for the group
  std::string missing;            // why the journey cannot run here
};

World& world() {
  static World w;
  return w;
}

const std::string kAlicePassword = "alice-journey-password";
const std::string kToBoris = "Привет, Борис! Как дела?";
const std::string kToAlice = "Всё хорошо, спасибо — а у тебя?";

const std::string kReply = "Отвечаю на вопрос";
const std::string kEdited = "Привет, Борис! (исправлено)";
const std::string kEmojiText = "смайл \U0001F600 ok";
const std::string kChannelPost = "Добро пожаловать в канал";

// Everything the journey types, for the keyboard to have a key for each letter.
std::vector<std::string> typed_texts() { return {kToBoris, kToAlice, kReply, kEdited, kEmojiText, kChannelPost}; }

bool has(const std::vector<std::string>& texts, std::string_view part) {
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; });
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Starts the display, the node and both programs once.
bool ready() {
  World& w = world();
  if (w.alice) return true;
  if (!w.missing.empty()) return false;
  w.missing = open_stage(w.x, w.root, w.shots, "journey", {"xdotool", "import", "compare", "openbox"}, RAVIK_BINARY_DIR);
  if (!w.missing.empty()) return false;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  w.node = testing::x11_session::spawn_with_fd({RAVIK_TESTNODE_PROGRAM, "--port", "0"}, {}, fds[1], w.root / "node.log");
  ::close(fds[1]);
  auto line = testing::x11_session::read_line(fds[0], 30s);
  ::close(fds[0]);
  // "ravik-testnode: http://127.0.0.1:N (server name …)"
  if (!line || line->find("http://") == std::string::npos) {
    w.missing = "the test node did not start: " + read_file(w.root / "node.log");
    return false;
  }
  auto at = line->find("http://");
  w.node_address = line->substr(at, line->find(' ', at) - at);

  if (!add_keys_for(w.x->display(), typed_texts())) {
    std::cerr << "journey: no spare keys on the display's keyboard for the journey's letters\n";
    return false;
  }
  w.alice = std::make_unique<Client>(*w.x, "alice", "en", w.root, w.shots);
  w.boris = std::make_unique<Client>(*w.x, "boris", "ru", w.root, w.shots);
  w.carol = std::make_unique<Client>(*w.x, "carol", "en", w.root, w.shots);
  return true;
}

#define JOURNEY_READY()                                                   \
  do {                                                                    \
    if (!ready()) {                                                       \
      if (world().missing.empty()) FAIL() << "the journey did not start"; \
      GTEST_SKIP() << "journey tier: " << world().missing;                \
    }                                                                     \
  } while (false)

// The sign-in form's server address field, emptied and given the journey's node.
void enter_node_address(Client& c) {
  ASSERT_TRUE(journey::enter_node_address(c, world().node_address)) << "the form does not reach the node";
}

void enter_username(Client& c, const std::string& name) {
  ASSERT_TRUE(c.click("username", "text_field"));
  c.key("ctrl+a");
  c.type(name);
}

// A failed step leaves a picture of both screens as they were.
class ScreensOnFailure : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (info.result() == nullptr || !info.result()->Failed()) return;
    World& w = world();
    std::string step = std::string(info.name()).substr(0, 3) + "-failed";
    for (Client* c : {w.alice.get(), w.boris.get(), w.carol.get()}) {
      if (c == nullptr) continue;
      if (c->running()) c->screenshot(step);
      // The programs' logs go with the pictures: the display's folder goes at the end.
      std::ofstream(w.shots / (step + "-" + c->name() + ".log")) << c->log();
    }
    std::ofstream(w.shots / (step + "-node.log")) << read_file(w.root / "node.log");
  }
};

// Closes the shown window whose name holds `part` with its title bar's close button; true once
// it is gone (or when none was shown).
bool close_window(Client& c, std::string_view part) {
  auto close_of = [&](const Frame& f) -> const Widget* {
    for (const auto& w : f.widgets) {
      if (w.label == "window_close" && w.window.find(part) != std::string::npos) return &w;
    }
    return nullptr;
  };
  if (close_of(c.frame()) == nullptr) return true;
  c.click_found(close_of, "close button of " + std::string(part));
  return c.wait_for([&](const Frame& f) { return close_of(f) == nullptr; }, 10s).has_value();
}

class JourneyEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    World& w = world();
    // The programs' logs stay beside the pictures; the display's folder goes now.
    for (Client* c : {w.alice.get(), w.boris.get(), w.carol.get()}) {
      if (c != nullptr) std::ofstream(w.shots / (c->name() + ".log")) << c->log();
    }
    if (!w.shots.empty()) std::ofstream(w.shots / "node.log") << read_file(w.root / "node.log");
    w.alice.reset();
    w.boris.reset();
    w.carol.reset();
    w.node.stop();
    w.x.reset();
  }
};

// ---------------------------------------------------------------------------------------------
// Sign up: Boris without a password (his secret phrase shown once), a wrong password for his
// name on Alice's computer (an error, and no profile left behind), then Alice with a password
// (no secret phrase: her key comes from the password).

TEST(Journey, S01_SignUpWithoutPasswordShowsTheSecretPhraseOnce) {
  JOURNEY_READY();
  Client& b = *world().boris;
  ASSERT_TRUE(b.start()) << b.error();
  b.screenshot("01-sign-in-form");
  enter_node_address(b);
  enter_username(b, "boris");
  ASSERT_TRUE(b.click(b.text("gui-app-render-login-15"), "selectable"));
  ASSERT_TRUE(b.click(b.text("gui-app-render-login-25"), "button"));
  ASSERT_TRUE(b.wait_for_label(b.text("gui-app-render-recovery-phrase-4"), "checkbox")) << b.log();
  b.screenshot("01-secret-phrase");
  ASSERT_TRUE(b.click(b.text("gui-app-render-recovery-phrase-4"), "checkbox"));
  ASSERT_TRUE(b.click(b.text("gui-app-render-recovery-phrase-5"), "button"));
  ASSERT_TRUE(b.wait_gone(b.text("gui-app-render-recovery-phrase-5")));
  EXPECT_FALSE(b.store_path().empty());
  b.screenshot("01-signed-in");
  EXPECT_TRUE(close_help(b)) << "the help window stays";
}

TEST(Journey, S02_AFailedPasswordSignInLeavesNoProfile) {
  JOURNEY_READY();
  Client& a = *world().alice;
  ASSERT_TRUE(a.start()) << a.error();
  enter_node_address(a);
  enter_username(a, "boris");
  ASSERT_TRUE(a.click(a.text("gui-app-render-login-13"), "selectable"));
  ASSERT_TRUE(a.click(a.text("gui-app-render-login-17"), "text_field"));
  a.type("not-boris-password");
  ASSERT_TRUE(a.click(a.text("gui-app-render-login-23"), "button"));
  // The refusal shows, the form is ready again, and nothing of the profile stays on disk. Until
  // the refusal shows the attempt may still be running, with its store open.
  ASSERT_TRUE(a.wait_for([&](const Frame& f) {
    const Widget* sign_in = f.find(a.text("gui-app-render-login-23"), "button");
    return f.find_part(a.text("gui-app-drain-events-1"), "label") != nullptr &&
           f.find(a.text("gui-app-render-login-27")) == nullptr && sign_in != nullptr;
  })) << "no refusal of the wrong password";
  a.screenshot("02-wrong-password");
  const fs::path profiles = world().root / "alice" / "data" / "ravik" / "ravik-profiles";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(profiles, ec)) {
    EXPECT_FALSE(fs::exists(entry.path() / "store.sqlite")) << "a profile stays behind: " << entry.path();
  }
  Frame f = a.frame();
  EXPECT_EQ(f.find(a.text("gui-app-render-login-18")), nullptr)
      << "the form says this name has signed in here before";
}

TEST(Journey, S03_SignUpWithPasswordShowsNoSecretPhrase) {
  JOURNEY_READY();
  Client& a = *world().alice;
  if (!a.running()) {
    ASSERT_TRUE(a.start()) << a.error();
  }
  enter_node_address(a);
  enter_username(a, "alice");
  ASSERT_TRUE(a.click(a.text("gui-app-render-login-13"), "selectable"));
  ASSERT_TRUE(a.click(a.text("gui-app-render-login-17"), "text_field"));
  a.key("ctrl+a");
  a.type(kAlicePassword);
  ASSERT_TRUE(a.click(a.text("gui-app-render-login-23"), "button"));
  ASSERT_TRUE(a.wait_gone(a.text("gui-app-render-login-23"))) << a.log();
  Frame f = a.frame();
  EXPECT_EQ(f.find(a.text("gui-app-render-recovery-phrase-4")), nullptr);
  EXPECT_FALSE(a.store_path().empty());
  a.screenshot("03-signed-in");
  EXPECT_TRUE(close_help(a)) << "the help window stays";

  // A pointer that only moves, with no button pressed, reaches the toolkit, so hover highlights
  // and hover texts follow it: XTest moves, as remote desktops send, bring no raw input events.
  const Frame home = a.frame();
  const Widget* add = home.find(a.text("gui-app-render-rail-2"), "button");
  ASSERT_NE(add, nullptr);
  const float x = (add->min_x + add->max_x) / 2, y = (add->min_y + add->max_y) / 2;
  a.rest_pointer_at(x, y);
  const auto seen = a.wait_for([&](const Frame& g) {
    return g.pointer && std::abs(g.pointer->first - x) <= 1.5F && std::abs(g.pointer->second - y) <= 1.5F;
  }, 5s);
  EXPECT_TRUE(seen.has_value()) << "the toolkit did not follow a pointer that only moved";
  a.screenshot("03-hover-text");
}


// The widget of the message list whose label holds `part`.
const Widget* message(const Frame& f, std::string_view part) {
  for (const auto& w : f.widgets) {
    if (w.window.find("/messages") != std::string::npos && w.label.find(part) != std::string::npos) return &w;
  }
  return nullptr;
}

std::optional<Frame> wait_message(Client& c, std::string_view part, std::chrono::seconds limit = 25s) {
  auto f = c.wait_for([&](const Frame& g) { return message(g, part) != nullptr; }, limit);
  if (!f) {
    std::cerr << c.name() << ": no message \"" << part << "\" among:\n";
    for (const auto& w : c.frame().widgets) std::cerr << "  " << w.role << " [" << w.window << "] " << w.label << "\n";
  }
  return f;
}

bool wait_no_message(Client& c, std::string_view part, std::chrono::seconds limit = 30s) {
  return c.wait_for([&](const Frame& f) { return message(f, part) == nullptr; }, limit).has_value();
}

// Opens the context menu of the message that shows `part` and picks `item`.
bool pick_from_menu(Client& c, std::string_view part, std::string_view item) {
  if (!wait_message(c, part, 30s)) return false;
  if (!c.click_found([&](const Frame& f) { return message(f, part); }, "message \"" + std::string(part) + "\"", 3)) {
    return false;
  }
  return c.click(item);
}

bool composer_shown(const Frame& f) { return f.find("composer", "text_field") != nullptr; }

void send_text(Client& c, const std::string& text, std::string_view shot = {}) {
  ASSERT_TRUE(c.click("composer", "text_field"));
  c.type(text);
  if (!shot.empty()) c.screenshot(shot);
  c.key("Return");
}

// Opens the direct conversation with `peer` from the home list.
bool open_direct(Client& c, const std::string& peer) {
  if (!c.frame().find(peer, "selectable") && !c.click_part(c.text("gui-app-render-rail-1"), "button")) return false;
  return c.click(peer, "selectable");
}

// ---------------------------------------------------------------------------------------------
// A direct conversation, made by Alice: it opens for her, and shows in Boris's list.
TEST(Journey, S04_ANewDirectConversationOpensForItsMaker) {
  JOURNEY_READY();
  Client& a = *world().alice;
  Client& b = *world().boris;
  ASSERT_TRUE(a.click(a.text("gui-app-render-home-sidebar-2"), "button"));
  ASSERT_TRUE(a.click("new_conversation_input", "text_field"));
  a.type("boris");
  ASSERT_TRUE(a.click(a.text("gui-app-render-new-conversation-form-6"), "button"));
  ASSERT_TRUE(a.wait_for_label("boris", "selectable")) << a.log();
  a.screenshot("04-conversation-made");
  EXPECT_TRUE(a.wait_for(composer_shown, 10s)) << "the new conversation is not open";
  EXPECT_TRUE(b.wait_for_label("alice", "selectable")) << b.log();
  b.screenshot("04-conversation-arrived");
}

// Messages both ways in Russian, as typed, on the screen and in both stores; no typing mark
// once the typed message is there.
TEST(Journey, S05_RussianMessagesBothWays) {
  JOURNEY_READY();
  Client& a = *world().alice;
  Client& b = *world().boris;
  if (!a.wait_for(composer_shown, 2s)) {
    ASSERT_TRUE(a.click("boris", "selectable"));
  }
  send_text(a, kToBoris, "05-typed");
  ASSERT_TRUE(wait_message(a, kToBoris)) << "Alice's own message is not shown";
  ASSERT_TRUE(b.click("alice", "selectable"));
  ASSERT_TRUE(wait_message(b, kToBoris)) << b.log();
  send_text(b, kToAlice, "05-typed-reply");
  ASSERT_TRUE(wait_message(a, kToAlice)) << a.log();
  const std::string typing = a.text("gui-app-render-chat-9", {{"who", "boris"}});
  EXPECT_TRUE(a.wait_for([&](const Frame& f) { return f.find_part(typing) == nullptr; }, 3s))
      << "\"" << typing << "\" stays after the message has arrived";
  a.screenshot("05-messages");
  b.screenshot("05-messages");
  EXPECT_TRUE(has(a.stored_texts(), kToAlice));
  EXPECT_TRUE(has(a.stored_texts(), kToBoris));
  EXPECT_TRUE(has(b.stored_texts(), kToBoris));
  EXPECT_TRUE(has(b.stored_texts(), kToAlice));
}

// Reply (the composer takes the keys at once), edit, delete and a reaction, seen on the other side.
TEST(Journey, S06_ReplyEditDeleteAndReaction) {
  JOURNEY_READY();
  Client& a = *world().alice;
  Client& b = *world().boris;
  ASSERT_TRUE(pick_from_menu(a, kToAlice, a.text("gui-app-render-message-bubble-3")));
  // No click into the composer: after Reply it has the keyboard.
  a.type(kReply);
  a.key("Return");
  EXPECT_TRUE(wait_message(b, kReply, 30s)) << "the reply did not arrive (typed without a click into the composer)";
  if (!message(b.frame(), kReply)) {
    send_text(a, kReply);
    ASSERT_TRUE(wait_message(b, kReply));
  }
  a.screenshot("06-reply");

  ASSERT_TRUE(pick_from_menu(a, kToBoris, a.text("gui-app-render-message-bubble-7")));
  ASSERT_TRUE(a.click("edit_message", "text_field"));
  a.key("ctrl+a");
  a.type(kEdited);
  ASSERT_TRUE(a.click(a.text("gui-app-render-home-menu-3"), "button"));
  ASSERT_TRUE(wait_message(b, "(исправлено)")) << b.log();
  b.screenshot("06-edited");

  ASSERT_TRUE(pick_from_menu(a, kReply, a.text("gui-app-render-message-bubble-10")));
  EXPECT_TRUE(wait_no_message(b, kReply)) << "the deleted message still shows";
  EXPECT_TRUE(b.wait_for_label(b.text("gui-app-render-message-bubble-1")));

  ASSERT_TRUE(pick_from_menu(b, "(исправлено)", "\U0001F44D"));
  EXPECT_TRUE(a.wait_for_label("\U0001F44D 1", "button")) << "the reaction did not arrive";
  a.screenshot("06-reaction");
  b.screenshot("06-reaction");
  EXPECT_TRUE(has(b.stored_texts(), "(исправлено)") || has(b.stored_texts(), "ravik.edit"));
}

// An emoji above U+FFFF typed in one window reaches the other's store byte for byte.
TEST(Journey, S07_AnEmojiOutsideTheBasicPlaneArrivesByteExact) {
  JOURNEY_READY();
  Client& a = *world().alice;
  Client& b = *world().boris;
  const std::string& text = kEmojiText;
  send_text(b, text);
  auto shown = wait_message(a, text, 30s);
  EXPECT_TRUE(shown) << "the message is not shown with the typed text";
  // Drawn as a picture, not as "?": the message's line holds colour, which grey text on the
  // peer's grey bubble has none of. The line is looked for a line's height above and below its
  // described place, within its own column: the described place may be that of a frame before
  // the list settled, and nothing else in the peer's column has colour.
  double colour = 0;
  for (int attempt = 0; shown && attempt < 10 && colour <= 0.4; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(300ms);
    shown = wait_message(a, text, 5s);
    if (!shown) break;
    fs::path shot = a.screenshot("07-emoji");
    Widget line = *message(*shown, text);
    const float height = line.max_y - line.min_y;
    line.min_y -= height;
    line.max_y += height;
    colour = a.colour_within(shot, line);
  }
  if (shown) EXPECT_GT(colour, 0.4) << "the emoji is not drawn as a colour picture";
  auto stored = a.stored_texts();
  EXPECT_TRUE(has(stored, text)) << "Alice's store does not hold the typed text byte for byte";
  EXPECT_FALSE(has(stored, "\xEF\xBF\xBD")) << "a replacement character was stored";
}


// The id of a visible zenity window (the file dialog), or empty.
std::string zenity_window() {
  auto out = run({"/usr/bin/xdotool", "search", "--onlyvisible", "--class", "zenity"}, world().x->env(), 10s);
  return out && !out->empty() ? out->substr(0, out->find('\n')) : std::string();
}

// The file dialog (zenity) that `c` opened: found on the screen, given a path as a person types
// one (Ctrl+L and the path to open; for a save, the name typed over the suggested one), then
// Enter; true once the dialog has closed. A dialog that drops the keys is given them again, as a
// person would, up to three times.
bool answer_file_dialog(Client& c, const std::string& path, bool save = false) {
  const auto env = world().x->env();
  std::string id;
  auto until = std::chrono::steady_clock::now() + 60s;
  while (id.empty() && std::chrono::steady_clock::now() < until) {
    id = zenity_window();
    if (id.empty()) std::this_thread::sleep_for(100ms);  // no event for a window of another program
  }
  if (id.empty()) {
    auto all = run({"/bin/sh", "-c", "xdotool search --class zenity; pgrep -a zenity; true"}, env, 10s);
    std::cerr << "journey: no file dialog on the screen; zenity windows and processes:\n" << all.value_or("") << "\n"
              << c.log() << "\n";
    return false;
  }
  fs::path shot = world().shots / ("file-dialog-" + c.name() + "-" + c.language() + ".png");
  for (int attempt = 0; attempt < 3; ++attempt) {
    run({"/usr/bin/xdotool", "windowactivate", "--sync", id, "sleep", "0.5"}, env);
    run({"/usr/bin/xdotool", "key", "--delay", "80", save ? "ctrl+a" : "ctrl+l"}, env);
    run({"/usr/bin/xdotool", "type", "--delay", "30", "--", path}, env);
    run({"/usr/bin/import", "-window", "root", shot.string()}, env, 30s);
    // A moment before Enter, as a person's: the dialog takes a path only once it has looked it
    // up, and an Enter straight after the last letter is dropped.
    run({"/usr/bin/xdotool", "sleep", "1", "key", "--delay", "80", "Return"}, env);
    auto closing = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < closing) {
      if (zenity_window() != id) return true;
      std::this_thread::sleep_for(200ms);  // no event for a window of another program
    }
    std::cerr << "journey: the file dialog did not close after the path was typed; typing it again\n";
  }
  return false;
}

// A file and a photo through the file dialog; the receiver sees both, and saves the file into
// his home folder through the save dialog, with a word that it was saved.
TEST(Journey, S08_AFileAndAPhotoThroughTheFileDialog) {
  JOURNEY_READY();
  Client& a = *world().alice;
  Client& b = *world().boris;
  ASSERT_TRUE(testing::find_program("zenity")) << "not installed: zenity (package zenity)";
  const fs::path file = world().root / "notes-journey.txt";
  std::ofstream(file) << "заметки для Бориса\n";
  const fs::path photo = world().root / "photo-journey.png";
  ASSERT_TRUE(run({"/usr/bin/convert", "-size", "96x64", "gradient:red-blue", photo.string()}, {}));
  ASSERT_TRUE(fs::exists(photo));

  ASSERT_TRUE(a.click("📄", "button"));
  ASSERT_TRUE(answer_file_dialog(a, file.string())) << "no file dialog opened";
  EXPECT_TRUE(wait_message(b, "notes-journey.txt")) << b.log();
  ASSERT_TRUE(a.click("📎", "button"));
  ASSERT_TRUE(answer_file_dialog(a, photo.string())) << "no photo dialog opened";
  EXPECT_TRUE(b.wait_for([&](const Frame& f) { return message(f, b.text("gui-app-render-bubble-content-2")) != nullptr ||
                                                       message(f, "photo-journey") != nullptr; }))
      << "the photo did not arrive";
  b.screenshot("08-file-and-photo");
  EXPECT_TRUE(has(b.stored_texts(), "notes-journey.txt"));

  ASSERT_TRUE(pick_from_menu(b, "notes-journey.txt", b.text("gui-app-render-message-bubble-5")));
  ASSERT_TRUE(answer_file_dialog(b, "notes-journey.txt", true));
  // The save dialog starts in the home folder: a name alone would land there too.
  bool saved = false;
  auto until = std::chrono::steady_clock::now() + 60s;
  while (!saved && std::chrono::steady_clock::now() < until) {
    for (auto dir : {world().root / "boris" / "home", world().root / "boris" / "home" / "Downloads"}) {
      saved = saved || fs::exists(dir / "notes-journey.txt");
    }
    if (!saved) std::this_thread::sleep_for(100ms);  // the download writes the file at its end
  }
  EXPECT_TRUE(saved) << "the file was not saved";
  b.screenshot("08-file-saved");
}

// Alice makes a server, leaving the channel field as it shows ("general"), adds Boris, and a post
// in the channel is read on both sides with the channel's name.
TEST(Journey, S09_AServerWithAChannelAndAMember) {
  JOURNEY_READY();
  Client& a = *world().alice;
  Client& b = *world().boris;
  ASSERT_TRUE(a.click(a.text("gui-app-render-rail-2"), "button"));
  ASSERT_TRUE(a.click("new_server_name", "text_field"));
  a.type("Journey club");
  ASSERT_TRUE(a.click(a.text("gui-app-render-server-add-window-4"), "button"));
  ASSERT_TRUE(a.click("Journey club", "button")) << "the server is not on the rail";
  EXPECT_TRUE(a.wait_for_label("# general", "selectable")) << "the channel has no name";
  a.screenshot("09-server");
  ASSERT_TRUE(a.click(a.text("gui-app-render-server-sidebar-1"), "button"));
  ASSERT_TRUE(a.wait_for([](const Frame& f) { return f.find_part("👥") != nullptr; }));
  ASSERT_TRUE(a.click_part("👥"));
  ASSERT_TRUE(a.click("add-member", "text_field"));
  a.type("boris");
  ASSERT_TRUE(a.click(a.text("gui-app-render-members-panel-7"), "button"));
  EXPECT_TRUE(a.wait_for_label("boris")) << "Boris is not among the members";
  a.screenshot("09-member-added");
  ASSERT_TRUE(close_window(a, "server-settings")) << "the server's settings did not close";

  if (a.frame().find("# general", "selectable")) {
    ASSERT_TRUE(a.click("# general", "selectable"));
  }
  send_text(a, kChannelPost);
  ASSERT_TRUE(wait_message(a, "Добро пожаловать"));

  // Boris asks for the server list again as a person would, and opens the channel.
  ASSERT_TRUE(b.click(b.text("gui-app-render-rail-4"), "button"));
  ASSERT_TRUE(b.click_part("Journey club", "button")) << "Boris does not see the server";
  EXPECT_TRUE(b.wait_for_label("# general", "selectable")) << "the member sees the channel without its name";
  if (b.frame().find("# general", "selectable")) {
    ASSERT_TRUE(b.click("# general", "selectable"));
  }
  EXPECT_TRUE(wait_message(b, "Добро пожаловать")) << b.log();
  EXPECT_TRUE(b.wait_for([](const Frame& f) { return f.find_part("# general", "label") != nullptr; }, 10s))
      << "the channel's header has no name";
  b.screenshot("09-channel-read");
}

// Settings, opened from the menu with a direct conversation behind.
void open_settings(Client& c) {
  ASSERT_TRUE(open_direct(c, "boris"));
  ASSERT_TRUE(c.click(c.text("gui-app-render-home-sidebar-1"), "button"));
  ASSERT_TRUE(c.click(c.text("gui-app-render-home-menu-14"), "selectable"));
}

// With Settings open at Appearance: the language named `shown` chosen, and the texts `c` looks
// for from then on in it.
void choose_language(Client& c, const std::string& shown, const std::string& code) {
  ASSERT_TRUE(c.click("language_picker"));
  ASSERT_TRUE(c.click(shown));
  c.set_language(code);
  ASSERT_TRUE(c.wait_for_label(c.text("gui-settings-group-appearance"), "selectable")) << "the labels are not in " << code;
}

// Settings: every group is drawn (the screen changes with each), the language goes to Russian
// and back.
TEST(Journey, S10_SettingsEveryGroupAndTheLanguage) {
  JOURNEY_READY();
  Client& a = *world().alice;
  ASSERT_NO_FATAL_FAILURE(open_settings(a));
  ASSERT_TRUE(a.wait_for_label(a.text("gui-settings-group-profile"), "selectable"));
  fs::path before = a.screenshot("10-settings-open");
  for (const char* group : {"gui-settings-group-appearance", "gui-settings-group-av", "gui-settings-group-notifications",
                            "gui-settings-group-devices", "gui-settings-group-security", "gui-settings-group-profile"}) {
    SCOPED_TRACE(group);
    ASSERT_TRUE(a.click(a.text(group), "selectable"));
    fs::path after = a.screenshot(std::string("10-settings-") + group);
    EXPECT_TRUE(Client::differ(before, after)) << "the window did not repaint after choosing " << a.text(group);
    before = after;
  }
  ASSERT_TRUE(a.click(a.text("gui-settings-group-appearance"), "selectable"));
  ASSERT_NO_FATAL_FAILURE(choose_language(a, "Русский", "ru"));
  a.screenshot("10-settings-russian");
  ASSERT_NO_FATAL_FAILURE(choose_language(a, "English", "en"));
}

// The devices group lists this device; the safety number of the conversation's peer shows.
TEST(Journey, S11_DevicesAndASafetyNumber) {
  JOURNEY_READY();
  Client& a = *world().alice;
  if (!a.frame().find(a.text("gui-settings-group-devices"), "selectable")) {
    ASSERT_NO_FATAL_FAILURE(open_settings(a));
  }
  ASSERT_TRUE(a.click(a.text("gui-settings-group-devices"), "selectable"));
  EXPECT_TRUE(a.wait_for([](const Frame& f) { return f.find_part("journey-alice") != nullptr; }, 30s))
      << "this device is not listed";
  a.screenshot("11-devices");
  ASSERT_TRUE(close_window(a, "settings_window")) << "Settings did not close";
  ASSERT_TRUE(open_direct(a, "boris"));
  const std::string title = a.text("gui-app-render-safety-number-popup-1", {{"username", "boris"}});
  // The peer's verification is in the conversation's member list, under "More".
  ASSERT_TRUE(a.click(a.text("gui-app-render-chat-15"), "button"));
  ASSERT_TRUE(a.click(a.text("gui-app-render-chat-16")));
  ASSERT_TRUE(a.click_part("🔒", "button")) << "no verification button";
  // The number's window, by its title (its widgets carry the window's name).
  EXPECT_TRUE(a.wait_for([&](const Frame& f) {
    return std::any_of(f.widgets.begin(), f.widgets.end(),
                       [&](const Widget& w) { return w.window.find(title) != std::string::npos; });
  }, 30s)) << "no safety number window";
  a.screenshot("11-safety-number");
  // Both windows closed as a person closes them, with their close buttons.
  EXPECT_TRUE(close_window(a, title)) << "the safety number window did not close";
  EXPECT_TRUE(close_window(a, a.text("gui-app-render-members-panel-1"))) << "the member list did not close";
}

// A call with the test tone and pattern, both cameras on, then both leave.
TEST(Journey, S12_ACallWithBothCamerasThenLeaving) {
  JOURNEY_READY();
  Client& a = *world().alice;
  Client& b = *world().boris;
  ASSERT_TRUE(open_direct(a, "boris"));
  ASSERT_TRUE(open_direct(b, "alice"));
  for (Client* c : {&a, &b}) {
    ASSERT_TRUE(c->click(c->text("gui-app-render-room-controls-9"), "button")) << c->name() << ": no way to join the room";
    ASSERT_TRUE(c->wait_for_label(c->text("gui-app-render-room-controls-6"), "button", 60s)) << c->log();
  }
  for (Client* c : {&a, &b}) ASSERT_TRUE(c->click(c->text("gui-room-camera"), "button"));
  // Each sees the other's picture: a tile showing video is a button named after its sender (a
  // card without video is a label), and the screen moves between two looks.
  for (auto [c, peer] : {std::pair{&a, "boris"}, std::pair{&b, "alice"}}) {
    EXPECT_TRUE(c->wait_for_label(peer, "button", 30s)) << c->name() << " does not see " << peer << "'s camera";
  }
  fs::path first = a.screenshot("12-call");
  fs::path later = a.screenshot("12-call-later");
  EXPECT_TRUE(Client::differ(first, later)) << "no moving video on Alice's screen";
  fs::path b_first = b.screenshot("12-call");
  fs::path b_later = b.screenshot("12-call-later");
  EXPECT_TRUE(Client::differ(b_first, b_later)) << "no moving video on Boris's screen";
  for (Client* c : {&a, &b}) ASSERT_TRUE(c->click(c->text("gui-app-render-room-controls-6"), "button"));
  for (Client* c : {&a, &b}) {
    EXPECT_TRUE(c->wait_for_label(c->text("gui-app-render-room-controls-9"), "button", 30s)) << c->name();
  }
  // Once both have left, no picture of the other stays: two looks agree. The pointer goes off
  // the room button first, whose hover text would come up between the looks.
  a.rest_pointer_at(700, 300);
  fs::path after = a.screenshot("12-after-call");
  fs::path after_later = a.screenshot("12-after-call-later");
  EXPECT_FALSE(Client::differ(after, after_later)) << "something still moves after the call";
}

// Alice closes her window and starts again: signed in with the key kept here, her history and
// the channel's name are there.
TEST(Journey, S13_RestartKeepsHistoryAndTheChannelName) {
  JOURNEY_READY();
  Client& a = *world().alice;
  auto status = a.close();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << a.log();
  ASSERT_TRUE(a.start()) << a.error();
  enter_node_address(a);
  enter_username(a, "alice");
  ASSERT_TRUE(a.click(a.text("gui-app-render-login-13"), "selectable"));
  EXPECT_TRUE(a.wait_for_label(a.text("gui-app-render-login-18")));
  ASSERT_TRUE(a.click(a.text("gui-app-render-login-23"), "button"));
  ASSERT_TRUE(a.wait_gone(a.text("gui-app-render-login-23"))) << a.log();
  ASSERT_TRUE(open_direct(a, "boris"));
  EXPECT_TRUE(wait_message(a, kToAlice)) << "the history is gone";
  EXPECT_TRUE(wait_message(a, "(исправлено)"));
  ASSERT_TRUE(a.click_part("Journey club", "button"));
  EXPECT_TRUE(a.wait_for_label("# general", "selectable")) << "the channel's name is gone after the restart";
  a.screenshot("13-after-restart");
}


// ---------------------------------------------------------------------------------------------
// A person's day, continued: a group from the form, an idle window, a node that stalled, and a
// receiver that crashed.

// The home list's entry of the conversation whose members include every one of `names`.
const Widget* listed_with(const Frame& f, const std::vector<std::string>& names) {
  for (const auto& w : f.widgets) {
    if (w.role != "selectable") continue;
    if (std::all_of(names.begin(), names.end(), [&](const std::string& n) { return w.label.find(n) != std::string::npos; })) {
      return &w;
    }
  }
  return nullptr;
}

// Opens the conversation with `names` from the home list, asking for the list again as a
// person would while it has not come.
bool open_with(Client& c, const std::vector<std::string>& names, std::chrono::seconds limit = 45s) {
  auto listed = [&](const Frame& f) { return listed_with(f, names) != nullptr; };
  auto until = std::chrono::steady_clock::now() + limit;
  while (!c.wait_for(listed, 3s)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    c.click_part(c.text("gui-app-render-rail-1"), "button");
  }
  if (!c.click_found([&](const Frame& f) { return listed_with(f, names); }, "conversation")) return false;
  return c.wait_for(composer_shown, 10s).has_value();
}

// Waits until each of `clients` stores and shows each of `texts`, then looks again a moment
// later: a second copy would come with the same fetches as the first. Each must be there once.
void expect_once(const std::vector<Client*>& clients, const std::vector<std::string>& texts,
                 std::chrono::seconds limit = 40s) {
  for (Client* c : clients) {
    for (const auto& text : texts) {
      const bool arrived =
          c->wait_for([&](const Frame& f) { return shown_count(f, text) > 0 && c->stored_count(text) > 0; }, limit)
              .has_value();
      EXPECT_TRUE(arrived) << c->name() << " does not have \"" << text << "\"";
      if (!arrived) return;
    }
  }
  std::this_thread::sleep_for(2s);  // a doubled copy would come a moment after the first
  for (Client* c : clients) {
    const Frame shown = c->frame();
    for (const auto& text : texts) {
      EXPECT_EQ(c->stored_count(text), 1U) << c->name() << " stores \"" << text << "\" not exactly once";
      EXPECT_EQ(shown_count(shown, text), 1U) << c->name() << " shows \"" << text << "\" not exactly once";
    }
  }
}

// Empties the composer of whatever an earlier step left there, as a person would before typing.
void clear_composer(Client& c) {
  ASSERT_TRUE(c.click("composer", "text_field"));
  c.key("ctrl+a");
  c.key("BackSpace");
}

// A new account without a password, its secret phrase confirmed and the help window closed.
void sign_up_without_password(Client& c) {
  ASSERT_TRUE(c.start()) << c.error();
  enter_node_address(c);
  enter_username(c, c.name());
  ASSERT_TRUE(c.click(c.text("gui-app-render-login-15"), "selectable"));
  ASSERT_EQ(create_account_without_password(c), "");
}

// Starts the program again and signs in with the key kept on this computer (no password).
void sign_in_again(Client& c) {
  ASSERT_TRUE(c.start()) << c.error();
  enter_node_address(c);
  enter_username(c, c.name());
  ASSERT_TRUE(c.click(c.text("gui-app-render-login-15"), "selectable"));
  ASSERT_TRUE(c.click(c.text("gui-app-render-login-23"), "button"));
  ASSERT_TRUE(c.wait_gone(c.text("gui-app-render-login-23"))) << c.log();
}

// Alice makes a group with Boris and Carol from the new-conversation form with a comma list
// (first with a name no one has: refused), a message in it reaches both once, and Carol, removed,
// is told so in her window and reads nothing sent after.
TEST(Journey, S14_AGroupOfThreeFromTheFormAndAMemberRemoved) {
  JOURNEY_READY();
  Client& a = *world().alice;
  Client& b = *world().boris;
  Client& c = *world().carol;
  ASSERT_NO_FATAL_FAILURE(sign_up_without_password(c));
  const std::string create = a.text("gui-app-render-new-conversation-form-6");
  auto form_says = [&create](std::string_view mark, bool can_create) {
    return [&create, mark, can_create](const Frame& f) {
      const Widget* button = f.find(create, "button");
      return f.find(mark, "label") != nullptr && button != nullptr && button->enabled == can_create;
    };
  };
  ASSERT_TRUE(a.click_part(a.text("gui-app-render-rail-1"), "button"));
  ASSERT_TRUE(a.click(a.text("gui-app-render-home-sidebar-2"), "button"));
  ASSERT_TRUE(a.click("new_conversation_input", "text_field"));
  a.key("ctrl+a");
  a.type("boris, nobody");
  EXPECT_TRUE(a.wait_for(form_says("❌", false), 20s)) << "a list with a name no one has is not refused";
  a.screenshot("14-group-form-unknown-name");
  a.key("ctrl+a");
  a.type("boris, carol");
  ASSERT_TRUE(a.wait_for(form_says("✅", true), 20s)) << "a list of two existing names is not taken";
  a.screenshot("14-group-form-both-exist");
  ASSERT_TRUE(a.click(create, "button"));
  ASSERT_TRUE(a.wait_for([](const Frame& f) { return composer_shown(f) && listed_with(f, {"boris", "carol"}); }, 30s))
      << "the new group is not open for its maker: " << a.log();
  const std::string hello = "Hello, both of you";
  send_text(a, hello);
  ASSERT_TRUE(open_with(b, {"alice", "carol"})) << "Boris does not list the group";
  ASSERT_TRUE(open_with(c, {"alice", "boris"})) << "Carol does not list the group";
  expect_once({&a, &b, &c}, {hello});
  a.screenshot("14-group-message");

  // Carol's row of the member list holds her name, and its Remove button comes after it.
  ASSERT_TRUE(a.click(a.text("gui-app-render-chat-15"), "button"));
  ASSERT_TRUE(a.click(a.text("gui-app-render-chat-16")));
  auto remove_carol = [&](const Frame& f) -> const Widget* {
    const Widget* name = nullptr;
    for (const auto& w : f.widgets) {
      if (w.window.find("members_window") != std::string::npos && w.role == "label" && w.label == "carol") name = &w;
    }
    if (name == nullptr) return nullptr;
    const Widget* best = nullptr;
    for (const auto& w : f.widgets) {
      if (w.window != name->window || w.role != "button" || w.label != a.text("gui-app-render-members-panel-5")) continue;
      if (w.min_y + 1 >= name->min_y && (best == nullptr || w.min_y < best->min_y)) best = &w;
    }
    return best;
  };
  ASSERT_TRUE(a.wait_for([&](const Frame& f) { return remove_carol(f) != nullptr; }, 20s)) << "no way to remove Carol";
  a.screenshot("14-group-members");
  ASSERT_TRUE(a.click_found(remove_carol, "Carol's Remove"));
  EXPECT_TRUE(a.wait_for([](const Frame& f) {
    return std::none_of(f.widgets.begin(), f.widgets.end(), [](const Widget& w) {
      return w.window.find("members_window") != std::string::npos && w.label == "carol";
    });
  }, 20s)) << "Carol stays in the member list";
  EXPECT_TRUE(close_window(a, "members_window"));
  const std::string after = "Just the two of us now";
  send_text(a, after);
  expect_once({&a, &b}, {after});
  // Carol's program learns it at its next look at her conversations, which comes by itself.
  EXPECT_TRUE(c.wait_for([&](const Frame& f) { return f.find_part(c.text("gui-removed-from-chat")) != nullptr; }, 45s))
      << "Carol is not told that she was removed";
  c.screenshot("14-removed");
  EXPECT_EQ(c.stored_count(after), 0U) << "Carol, removed, reads what is sent after";
  auto status = c.close();
  EXPECT_TRUE(status && *status == 0) << c.log();
}

// The controls that `f` describes, the message list's aside (it scrolls), that reach past a
// window of that size.
std::vector<std::string> outside(const Frame& f, int width, int height) {
  std::vector<std::string> out;
  auto at = [](float v) { return std::to_string(static_cast<int>(v)); };
  for (const auto& w : f.widgets) {
    if (w.window.find("/messages") != std::string::npos) continue;
    if (w.min_x < -0.5F || w.min_y < -0.5F || w.max_x > width + 0.5F || w.max_y > height + 0.5F) {
      out.push_back(w.role + " \"" + w.label + "\" at " + at(w.min_x) + "," + at(w.min_y) + "–" + at(w.max_x) + "," +
                    at(w.max_y));
    }
  }
  return out;
}

// The window at its smallest size (480 × 360) and at 640 × 480: the composer and Send are in
// view, and a message typed there and sent with Send arrives.
TEST(Journey, S15_AMessageTypedAndSentInTheSmallestWindow) {
  JOURNEY_READY();
  Client& a = *world().alice;
  Client& b = *world().boris;
  // The journey's windows are maximised (the window manager's choice for a new window).
  const auto was = a.window_size();
  ASSERT_TRUE(was);
  ASSERT_TRUE(open_direct(a, "boris"));
  ASSERT_TRUE(open_direct(b, "alice"));
  const std::string send = a.text("gui-app-render-chat-41");
  int n = 0;
  for (auto [width, height] : {std::pair{480, 360}, std::pair{640, 480}}) {
    SCOPED_TRACE(std::to_string(width) + "×" + std::to_string(height));
    ASSERT_TRUE(a.resize(width, height)) << "the window manager keeps another size";
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    a.screenshot("15-window-" + size);
    const Frame f = a.frame();
    const Widget* composer = f.find("composer", "text_field");
    const Widget* button = f.find(send, "button");
    ASSERT_TRUE(composer != nullptr && button != nullptr) << "no composer or Send";
    std::string away;
    for (const auto& w : outside(f, width, height)) away += "\n  " + w;
    EXPECT_TRUE(away.empty()) << "outside the window:" << away;
    const std::string text = "Typed in a window of " + size + " (" + std::to_string(++n) + ")";
    ASSERT_TRUE(a.click("composer", "text_field"));
    a.type(text);
    ASSERT_TRUE(a.click(send, "button"));
    expect_once({&a, &b}, {text});
  }
  a.screenshot("15-window-sent");
  EXPECT_TRUE(a.set_maximised(true));
  EXPECT_TRUE(a.wait_for([&](const Frame&) { return a.window_size() == was; }, 10s)) << "the window is not maximised again";
}

// The catalogue's interface texts whose English differs from their Russian, each as the pieces
// of text around its arguments; read from the catalogue's own files.
struct EnglishText {
  std::string id;
  std::vector<std::string> pieces;
};

std::map<std::string, std::string> catalogue_lines(const fs::path& file) {
  std::map<std::string, std::string> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find(" = ");
    if (line.empty() || !std::islower(static_cast<unsigned char>(line[0])) || eq == std::string::npos) continue;
    const std::string id = line.substr(0, eq);
    if (id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos) continue;
    out[id] = line.substr(eq + 3);
  }
  return out;
}

const std::vector<EnglishText>& english_texts() {
  static const std::vector<EnglishText> texts = [] {
    std::vector<EnglishText> out;
    const fs::path locales = fs::path(RAVIK_SOURCE_DIR) / "src" / "i18n" / "locales";
    const auto en = catalogue_lines(locales / "en" / "gui.ftl");
    const auto ru = catalogue_lines(locales / "ru" / "gui.ftl");
    for (const auto& [id, text] : en) {
      auto other = ru.find(id);
      if (other == ru.end() || other->second == text) continue;
      EnglishText t{id, {}};
      std::size_t at = 0;
      while (at <= text.size()) {
        const auto open = text.find('{', at);
        std::string piece = text.substr(at, open == std::string::npos ? std::string::npos : open - at);
        while (!piece.empty() && piece.back() == ' ') piece.pop_back();
        while (!piece.empty() && piece.front() == ' ') piece.erase(0, 1);
        if (piece.size() >= 3) t.pieces.push_back(piece);
        if (open == std::string::npos) break;
        const auto close = text.find('}', open);
        if (close == std::string::npos) break;
        at = close + 1;
      }
      std::size_t letters = 0;
      for (const auto& p : t.pieces) letters += p.size();
      // A text that is mostly its arguments says too little to be told from a name.
      if (!t.pieces.empty() && (text.find('{') == std::string::npos || letters >= 8)) out.push_back(std::move(t));
    }
    return out;
  }();
  return texts;
}

// A label without the brackets, colons and spaces around it: "(member)" shows "member".
std::string_view bare(std::string_view s) {
  const std::string_view around = " ()[]:,.";
  while (!s.empty() && around.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && around.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// The described widgets of `f` that show an English interface text.
std::vector<std::string> english_left(const Frame& f) {
  std::vector<std::string> found;
  for (const auto& w : f.widgets) {
    for (const auto& t : english_texts()) {
      bool shows = false;
      // A short text is a word or two that may be part of anything: only a label of its own counts.
      if (t.pieces.size() == 1 && t.pieces[0].size() < 16) {
        shows = bare(w.label) == bare(t.pieces[0]);
      } else {
        std::size_t at = 0;
        shows = true;
        for (const auto& p : t.pieces) {
          at = w.label.find(p, at);
          if (at == std::string::npos) {
            shows = false;
            break;
          }
          at += p.size();
        }
      }
      if (shows) found.push_back(w.role + " [" + w.window + "] \"" + w.label + "\" (" + t.id + ")");
    }
  }
  return found;
}

// A look at a screen in Russian: its picture, and no interface text in English.
void look_in_russian(Client& c, const std::string& screen) {
  SCOPED_TRACE(screen);
  c.screenshot("16-ru-" + screen);
  std::string left;
  for (const auto& w : english_left(c.frame())) left += "\n  " + w;
  EXPECT_TRUE(left.empty()) << "English left on \"" << screen << "\":" << left;
}

// Alice chooses Русский in Settings and visits every screen: each is drawn in Russian, with no
// interface text left in English, the texts made before the switch included.
TEST(Journey, S16_TheWholeInterfaceInRussian) {
  JOURNEY_READY();
  Client& a = *world().alice;
  ASSERT_NO_FATAL_FAILURE(open_settings(a));
  ASSERT_TRUE(a.click(a.text("gui-settings-group-appearance"), "selectable"));
  ASSERT_NO_FATAL_FAILURE(choose_language(a, "Русский", "ru"));
  for (const char* group : {"gui-settings-group-appearance", "gui-settings-group-av", "gui-settings-group-notifications",
                            "gui-settings-group-devices", "gui-settings-group-security", "gui-settings-group-profile"}) {
    ASSERT_TRUE(a.click(a.text(group), "selectable"));
    look_in_russian(a, std::string("settings-") + (group + std::strlen("gui-settings-group-")));
  }
  ASSERT_TRUE(close_window(a, "settings_window"));

  look_in_russian(a, "direct-conversation");
  ASSERT_TRUE(a.click(a.text("gui-app-render-chat-15"), "button"));
  look_in_russian(a, "more-menu");
  ASSERT_TRUE(a.click(a.text("gui-app-render-chat-16")));
  ASSERT_TRUE(a.wait_for_label("boris", "label"));
  look_in_russian(a, "direct-members");
  ASSERT_TRUE(close_window(a, "members_window"));

  ASSERT_TRUE(open_with(a, {"boris", "carol"}));
  look_in_russian(a, "group");
  ASSERT_TRUE(a.click(a.text("gui-app-render-chat-15"), "button"));
  ASSERT_TRUE(a.click(a.text("gui-app-render-chat-16")));
  ASSERT_TRUE(a.wait_for_label("boris", "label"));
  look_in_russian(a, "group-members");
  ASSERT_TRUE(close_window(a, "members_window"));

  ASSERT_TRUE(a.click(a.text("gui-app-render-home-sidebar-2"), "button"));
  look_in_russian(a, "new-conversation");
  ASSERT_TRUE(a.click(a.text("gui-app-render-home-sidebar-1"), "button"));
  look_in_russian(a, "menu");
  ASSERT_TRUE(a.click(a.text("gui-app-render-home-menu-15"), "selectable"));
  look_in_russian(a, "help");
  EXPECT_TRUE(close_help(a));

  ASSERT_TRUE(a.click(a.text("gui-app-render-rail-2"), "button"));
  look_in_russian(a, "add-server");
  ASSERT_TRUE(close_window(a, "server_add_window"));

  ASSERT_TRUE(a.click_part("Journey club", "button"));
  ASSERT_TRUE(a.wait_for_label("# general", "selectable"));
  look_in_russian(a, "server");
  ASSERT_TRUE(a.click(a.text("gui-app-render-server-sidebar-1"), "button"));
  auto tabs = [](const Frame& f) {
    std::vector<std::string> out;
    for (const auto& w : f.widgets) {
      if (w.role == "selectable" && w.window.find("server-settings") != std::string::npos) out.push_back(w.label);
    }
    return out;
  };
  const auto shown = a.wait_for([&](const Frame& f) { return tabs(f).size() >= 3; }, 20s);
  ASSERT_TRUE(shown) << "the server's settings show no tabs";
  const auto names = tabs(*shown);
  for (std::size_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(a.click(names[i], "selectable"));
    look_in_russian(a, "server-settings-" + std::to_string(i + 1));
  }
  ASSERT_TRUE(close_window(a, "server-settings"));
  // Boris has read Russian from the start; under the server's name stands his role, a member's.
  Client& b = *world().boris;
  ASSERT_TRUE(b.click_part("Journey club", "button"));
  ASSERT_TRUE(b.wait_for_label("# general", "selectable"));
  look_in_russian(b, "server-as-member");
}

// Signed in with a conversation open and nothing happening, the window draws next to no frames
// and takes next to no processor time.
TEST(Journey, S17_AnIdleWindowDrawsNothing) {
  JOURNEY_READY();
  Client& a = *world().alice;
  ASSERT_TRUE(open_direct(a, "boris"));
  ASSERT_TRUE(a.wait_for(composer_shown, 10s));
  // The pointer rests on the conversation's header, where nothing has a hover text.
  const Frame f = a.frame();
  const Widget* composer = f.find("composer", "text_field");
  ASSERT_NE(composer, nullptr);
  a.rest_pointer_at(composer->min_x + 4, 4);
  std::this_thread::sleep_for(2s);  // what the last input started (a hover, a fade) ends
  const auto frames_before = a.frame().number;
  const double cpu_before = a.cpu_seconds();
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(30s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const auto frames = a.frame().number - frames_before;
  const double share = (a.cpu_seconds() - cpu_before) / seconds;
  std::cerr << "journey: idle for " << seconds << " s: " << frames << " frames, " << share * 100 << " % of a core\n";
  // Bounds that a loaded machine and a sanitized build keep (2 to 4 frames and 0.5 to 1.5 % of a
  // core were seen), far below the frame a second that an idle window once drew.
  EXPECT_LE(frames, 8U) << "an idle window draws frames";
  EXPECT_LT(share, 0.03) << "an idle window takes processor time";
}

// While the node is stopped for 30 s both people type and send; nothing is called not sent
// meanwhile, and once the node is back every message arrives once on both sides.
TEST(Journey, S18_TheNodeStoppedWhileBothSend) {
  JOURNEY_READY();
  Client& a = *world().alice;
  Client& b = *world().boris;
  ASSERT_TRUE(open_direct(a, "boris"));
  ASSERT_TRUE(open_direct(b, "alice"));
  for (Client* c : {&a, &b}) ASSERT_NO_FATAL_FAILURE(clear_composer(*c));
  const pid_t node = world().node.pid;
  ASSERT_GT(node, 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  };
  ASSERT_EQ(::kill(node, SIGSTOP), 0);
  const auto stopped = std::chrono::steady_clock::now();
  Resume resume{node};
  std::vector<std::string> texts;
  for (int i = 1; i <= 2; ++i) {
    for (Client* c : {&a, &b}) {
      texts.push_back("While the node slept, " + c->name() + " " + std::to_string(i));
      send_text(*c, texts.back());
    }
  }
  auto not_sent = [](Client& c) { return c.frame().find(c.text("gui-outgoing-not-sent")) != nullptr; };
  bool said_not_sent = false;
  while (std::chrono::steady_clock::now() < stopped + 30s) {
    said_not_sent = said_not_sent || not_sent(a) || not_sent(b);
    std::this_thread::sleep_for(250ms);  // nothing happens that a test could wait on
  }
  a.screenshot("18-node-stopped");
  b.screenshot("18-node-stopped");
  EXPECT_FALSE(said_not_sent) << "a message was called not sent while the node was away for 30 s";
  ASSERT_EQ(::kill(node, SIGCONT), 0);
  expect_once({&a, &b}, texts, 90s);
  EXPECT_FALSE(not_sent(a) || not_sent(b)) << "a message stays not sent";
  a.screenshot("18-node-back");
}

// Boris's program is ended at once (SIGKILL) while Alice writes to him; started again, he has
// every message once.
TEST(Journey, S19_AReceiverKilledAndStartedAgainLosesNothing) {
  JOURNEY_READY();
  Client& a = *world().alice;
  Client& b = *world().boris;
  ASSERT_TRUE(open_direct(a, "boris"));
  b.kill_now();
  std::vector<std::string> texts;
  for (int i = 1; i <= 3; ++i) {
    texts.push_back("Sent while Boris was gone " + std::to_string(i));
    send_text(a, texts.back());
  }
  ASSERT_TRUE(wait_message(a, texts.back()));
  ASSERT_NO_FATAL_FAILURE(sign_in_again(b));
  ASSERT_TRUE(open_direct(b, "alice"));
  expect_once({&b}, texts);
  b.screenshot("19-after-kill");
}

}  // namespace journey_test
}  // namespace ravik::gui::journey

int main(int argc, char** argv) {
  ravik::gui::journey::enter_loopback_namespace("journey");
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new ravik::gui::journey::journey_test::JourneyEnvironment);
  ::testing::UnitTest::GetInstance()->listeners().Append(new ravik::gui::journey::journey_test::ScreensOnFailure);
  return RUN_ALL_TESTS();
}
