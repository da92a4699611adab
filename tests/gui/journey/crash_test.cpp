// The crash tier: the real program ended with SIGKILL at chosen moments while it sends a message,
// creates a group and adds a member, then started again on the same profile. Five people (Alice
// is the one whose program dies; the others stay up) on a display of the tier's own,
// against a test node in this process, whose request hook ends Alice's program at the exact
// step: as her post arrives (before the node stores it), or once the node has stored it and
// before its answer leaves. Other kills come a few milliseconds after Enter.
//
// After each restart: every message that left the device, or was kept by it, is there exactly
// once in every member's store and window, the sender's included; and the group is in step,
// each member's next message read by all the others.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "journey/journey_client.h"
#include "support/x11_session.h"
#include "testnode/test_node.h"

namespace ravik::gui::journey {
namespace crash_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<std::string> kPeople = {"alice", "boris", "carol", "dave", "erin"};

struct World {
  std::unique_ptr<testing::X11Session> x;
  std::unique_ptr<testnode::TestNode> node;
  fs::path root, shots;
  std::map<std::string, std::unique_ptr<Client>> people;
  std::string missing;  // why the tier cannot run here
};

World& world() {
  static World w;
  return w;
}

Client& person(const std::string& name) { return *world().people.at(name); }

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool ready() {
  World& w = world();
  if (!w.people.empty()) return true;
  if (!w.missing.empty()) return false;
  w.missing = open_stage(w.x, w.root, w.shots, "crash", {"xdotool", "import", "openbox"}, RAVIK_BINARY_DIR);
  if (!w.missing.empty()) return false;
  w.node = std::make_unique<testnode::TestNode>();
  for (const auto& name : kPeople) w.people[name] = std::make_unique<Client>(*w.x, name, "en", w.root, w.shots);
  return true;
}

#define CRASH_READY()                                                   \
  do {                                                                  \
    if (!ready()) {                                                     \
      if (world().missing.empty()) FAIL() << "the tier did not start";  \
      GTEST_SKIP() << "crash tier: " << world().missing;                \
    }                                                                   \
  } while (false)

// ---- What a window shows ------------------------------------------------------------------

void dump_widgets(const Client& c) {
  std::cerr << c.name() << " shows:\n";
  const Frame shown = c.frame();
  for (const auto& w : shown.widgets) std::cerr << "  " << w.role << " [" << w.window << "] " << w.label << "\n";
}

// How a person finds a conversation in the home list: a group is listed under its members'
// names, all of `with`, perhaps some of `may` (one added while the list was made), and no one
// else of the tier (the person's own name aside).
struct Seat {
  std::vector<std::string> with;
  std::vector<std::string> may = {};
};

const Widget* conversation_of(const Frame& f, const std::string& self, const Seat& seat) {
  auto among = [](const std::vector<std::string>& names, const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  for (const auto& w : f.widgets) {
    if (w.role != "selectable") continue;
    bool all = std::all_of(seat.with.begin(), seat.with.end(),
                           [&](const std::string& n) { return w.label.find(n) != std::string::npos; });
    bool other = std::any_of(kPeople.begin(), kPeople.end(), [&](const std::string& n) {
      return n != self && !among(seat.with, n) && !among(seat.may, n) && w.label.find(n) != std::string::npos;
    });
    if (all && !other) return &w;
  }
  return nullptr;
}

bool composer_shown(const Frame& f) { return f.find("composer", "text_field") != nullptr; }

// Opens the conversation with `with` from the home list; it may take a refresh to arrive.
bool open_conversation(Client& c, const Seat& seat, std::chrono::seconds limit = 45s) {
  auto listed = [&](const Frame& f) { return conversation_of(f, c.name(), seat) != nullptr; };
  auto until = std::chrono::steady_clock::now() + limit;
  while (!c.wait_for(listed, 3s)) {
    // The list of direct conversations and groups, asked for again as a person would.
    const Frame f = c.frame();
    if (const Widget* rail = f.find_part(c.text("gui-app-render-rail-1"), "button")) c.click_widget(*rail);
    if (std::chrono::steady_clock::now() >= until) {
      dump_widgets(c);
      return false;
    }
  }
  if (!c.click_found([&](const Frame& f) { return conversation_of(f, c.name(), seat); }, "conversation")) return false;
  return c.wait_for(composer_shown, 10s).has_value();
}

void send_text(Client& c, const std::string& text) {
  ASSERT_TRUE(c.click("composer", "text_field"));
  c.type(text);
  c.key("Return");
}

// Waits until `c` has stored `text` and shows it; false (with what it shows) otherwise.
bool wait_arrived(Client& c, const std::string& text, std::chrono::seconds limit = 40s) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (c.stored_count(text) > 0 && shown_count(c.frame(), text) > 0) return true;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(200ms);  // the store and the window have no event to wait on
  }
  std::cerr << c.name() << ": \"" << text << "\" stored " << c.stored_count(text) << " times, shown "
            << shown_count(c.frame(), text) << " times\n";
  dump_widgets(c);
  return false;
}

// ---- Signing in ---------------------------------------------------------------------------

void fill_form(Client& c) {
  ASSERT_TRUE(enter_node_address(c, world().node->address())) << "the form does not reach the node";
  c.key("ctrl+a");
  c.type(c.name());
  ASSERT_TRUE(c.click(c.text("gui-app-render-login-15"), "selectable"));
}

void sign_up(Client& c) {
  ASSERT_TRUE(c.start()) << c.error();
  ASSERT_NO_FATAL_FAILURE(fill_form(c));
  ASSERT_EQ(create_account_without_password(c), "");
}

// The others sign up when a case first needs them.
void ensure_signed_up(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (!person(name).running()) {
      ASSERT_NO_FATAL_FAILURE(sign_up(person(name))) << name;
    }
  }
}

// Starts the program again on the profile it left and signs in with the key kept here.
void restart(Client& c) {
  ASSERT_FALSE(c.store_path().empty()) << "no profile kept";
  ASSERT_TRUE(c.start()) << c.error();
  ASSERT_NO_FATAL_FAILURE(fill_form(c));
  ASSERT_TRUE(c.click(c.text("gui-app-render-login-23"), "button"));
  ASSERT_TRUE(c.wait_gone(c.text("gui-app-render-login-23"))) << c.log();
  ASSERT_TRUE(close_help(c)) << "the help window stays";
}

// ---- Ending a program ---------------------------------------------------------------------

// Waits until the process is gone or a zombie: nothing it would do after the signal can run.
void wait_dead(pid_t pid) {
  const fs::path stat = "/proc/" + std::to_string(pid) + "/stat";
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    const std::string s = read_file(stat);
    const auto close = s.rfind(')');
    if (s.empty() || close == std::string::npos || (close + 2 < s.size() && s[close + 2] == 'Z')) return;
    std::this_thread::sleep_for(1ms);  // a dying process has no event to wait on from another thread
  }
}

// A trap on the node: the first request that `pick` matches ends `victim`'s program, either as
// it arrives (the request then goes unhandled, the connection closed) or once the node has
// handled it, with the answer unsent until the program is dead.
class Trap {
 public:
  enum class At { kArrival, kAnswer };
  Trap(Client& victim, At at, std::function<bool(const testnode::Request&)> pick) : victim_(victim) {
    const pid_t pid = victim.pid();
    auto sprung = sprung_;
    testnode::RequestHook hook;
    if (at == At::kArrival) {
      hook.before = [pid, pick, sprung](const testnode::Request& req) -> std::optional<testnode::Reply> {
        if (!pick(req) || sprung->exchange(true)) return std::nullopt;
        ::kill(pid, SIGKILL);
        wait_dead(pid);
        return testnode::Reply{.drop = true};
      };
    } else {
      hook.after = [pid, pick, sprung](const testnode::Request& req, testnode::Reply&) {
        if (!pick(req) || sprung->exchange(true)) return;
        ::kill(pid, SIGKILL);
        wait_dead(pid);
      };
    }
    world().node->set_request_hook(std::move(hook));
  }
  ~Trap() { world().node->set_request_hook({}); }
  // Waits until the trap has ended the program, and reaps it.
  bool sprung(std::chrono::seconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!sprung_->load()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(10ms);  // the node's thread has no event for this one
    }
    victim_.kill_now();
    return true;
  }

 private:
  Client& victim_;
  std::shared_ptr<std::atomic<bool>> sprung_ = std::make_shared<std::atomic<bool>>(false);
};

bool is_post(const testnode::Request& r, std::string_view tail) {
  return r.method == "POST" && r.path.starts_with("/v1/conversations/") && r.path.ends_with(tail);
}
bool is_message_post(const testnode::Request& r) {
  return is_post(r, "/messages") && r.body.find("\"commit_epoch\"") == std::string::npos;
}
bool is_commit_post(const testnode::Request& r) {
  return is_post(r, "/messages") && r.body.find("\"commit_epoch\"") != std::string::npos;
}

// ---- Checks after a restart ---------------------------------------------------------------

// Every member has `text` exactly once in the store and the window, the conversation open; a
// second copy would come with the same refreshes as the first, so a few more looks follow.
[[nodiscard]] bool expect_once_everywhere(const std::vector<std::string>& members, const std::string& text) {
  bool all = true;
  for (const auto& name : members) {
    Client& c = person(name);
    const bool arrived = wait_arrived(c, text);
    EXPECT_TRUE(arrived) << name << " does not have \"" << text << "\"";
    all = all && arrived;
  }
  if (!all) return false;
  std::this_thread::sleep_for(2s);  // a doubled copy would come a moment after the first
  for (const auto& name : members) {
    Client& c = person(name);
    EXPECT_EQ(c.stored_count(text), 1U) << name << " stores \"" << text << "\" not exactly once";
    EXPECT_EQ(shown_count(c.frame(), text), 1U) << name << " shows \"" << text << "\" not exactly once";
  }
  return true;
}

// The group is in step: each member's next message is read by every other member.
void expect_in_step(const std::map<std::string, Seat>& group, const std::string& tag) {
  for (const auto& [name, with] : group) {
    ASSERT_TRUE(open_conversation(person(name), with)) << name << " does not list the conversation";
  }
  for (const auto& [name, seat] : group) {
    const std::string text = tag + " from " + name;
    ASSERT_NO_FATAL_FAILURE(send_text(person(name), text));
    for (const auto& [other, other_with] : group) {
      if (other == name) continue;
      EXPECT_TRUE(wait_arrived(person(other), text)) << other << " did not read the next message of " << name;
    }
    EXPECT_TRUE(wait_arrived(person(name), text)) << name << " does not show its own message";
  }
}

// A failed case leaves pictures and logs.
class ScreensOnFailure : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (info.result() == nullptr || !(info.result()->Failed() || info.result()->Skipped())) return;
    World& w = world();
    std::string step = std::string(info.name()) + "-failed";
    std::replace(step.begin(), step.end(), '/', '-');
    for (auto& [name, c] : w.people) {
      if (c->running()) c->screenshot(step);
      std::ofstream(w.shots / (step + "-" + name + ".log")) << c->log();
    }
  }
};

class CrashEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    World& w = world();
    for (auto& [name, c] : w.people) {
      if (!w.shots.empty()) std::ofstream(w.shots / (name + ".log")) << c->log();
    }
    w.people.clear();
    w.node.reset();
    w.x.reset();
  }
};

// ---------------------------------------------------------------------------------------------

TEST(Crash, C01_AliceAndBorisSignUpAndTalk) {
  CRASH_READY();
  for (const auto& name : {"alice", "boris"}) ASSERT_NO_FATAL_FAILURE(sign_up(person(name))) << name;
  Client& a = person("alice");
  ASSERT_TRUE(a.click(a.text("gui-app-render-home-sidebar-2"), "button"));
  ASSERT_TRUE(a.click("new_conversation_input", "text_field"));
  a.type("boris");
  ASSERT_TRUE(a.click(a.text("gui-app-render-new-conversation-form-6"), "button"));
  ASSERT_TRUE(open_conversation(a, Seat{{"boris"}}));
  ASSERT_TRUE(open_conversation(person("boris"), Seat{{"alice"}}));
  ASSERT_NO_FATAL_FAILURE(send_text(a, "hello before any crash"));
  EXPECT_TRUE(expect_once_everywhere({"alice", "boris"}, "hello before any crash"));
}

const std::map<std::string, Seat> kDirect = {{"alice", Seat{{"boris"}}}, {"boris", Seat{{"alice"}}}};

// Alice's program ends while it sends `text`; it starts again, and the message is in both stores
// and windows once, and the conversation goes on both ways. With `must`, the message had left
// the device (or reached the node) before the end; otherwise it may not have been taken yet, and
// then it must be nowhere.
void send_then_restart(const std::string& text, const std::function<void(Client&)>& end, bool must) {
  Client& a = person("alice");
  Client& b = person("boris");
  if (!a.running()) {
    ASSERT_NO_FATAL_FAILURE(restart(a));
  }
  ASSERT_TRUE(open_conversation(a, Seat{{"boris"}}));
  ASSERT_TRUE(open_conversation(b, Seat{{"alice"}}));
  ASSERT_TRUE(a.click("composer", "text_field"));
  a.type(text);
  end(a);
  ASSERT_FALSE(a.running());
  ASSERT_NO_FATAL_FAILURE(restart(a));
  ASSERT_TRUE(open_conversation(a, Seat{{"boris"}}));
  // Whether anyone has it: the node (and so Boris), or Alice's own store.
  bool sent = must;
  if (!sent) {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!sent && std::chrono::steady_clock::now() < until) {
      sent = a.stored_count(text) > 0 || b.stored_count(text) > 0 || shown_count(a.frame(), text) > 0;
      std::this_thread::sleep_for(200ms);  // the store has no event to wait on
    }
  }
  if (sent) {
    ASSERT_TRUE(expect_once_everywhere({"alice", "boris"}, text));
  } else {
    std::cerr << "\"" << text << "\" was neither kept nor posted before the end: nowhere, as it should be\n";
    EXPECT_EQ(b.stored_count(text), 0U);
    EXPECT_EQ(shown_count(b.frame(), text), 0U);
  }
  static int next = 0;
  expect_in_step(kDirect, "next message " + std::to_string(++next));
}

// Enter, and the end `ms` milliseconds later (Enter stays down until then).
std::function<void(Client&)> kill_after_enter(int ms) {
  return [ms](Client& c) {
    c.raise();
    const auto env = world().x->env();
    const std::uint64_t before = c.frame().number;
    run({"/usr/bin/xdotool", "keydown", "Return"}, env);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    const std::uint64_t drawn = c.frame().number - before;
    c.kill_now();
    // Two frames after the key went down the program has taken it (the second began after it).
    std::cerr << "ended " << ms << " ms after Enter, " << drawn << " frames later\n";
    run({"/usr/bin/xdotool", "keyup", "Return"}, env);
  };
}

std::function<void(Client&)> kill_by_trap(Trap::At at, std::function<bool(const testnode::Request&)> pick) {
  return [at, pick](Client& c) {
    Trap trap(c, at, pick);
    c.key("Return");
    ASSERT_TRUE(trap.sprung()) << "the program never posted";
  };
}

TEST(Crash, C02_EndedAsItsMessageReachesTheNode) {
  CRASH_READY();
  send_then_restart("posted but never stored", kill_by_trap(Trap::At::kArrival, is_message_post), true);
}

TEST(Crash, C03_EndedAfterTheNodeStoredItsMessage) {
  CRASH_READY();
  send_then_restart("stored but never answered", kill_by_trap(Trap::At::kAnswer, is_message_post), true);
}

class KillAfterEnter : public ::testing::TestWithParam<int> {};

TEST_P(KillAfterEnter, C04_EveryMessageOnce) {
  CRASH_READY();
  const int ms = GetParam();
  send_then_restart("killed " + std::to_string(ms) + " ms after Enter", kill_after_enter(ms), false);
}

INSTANTIATE_TEST_SUITE_P(Crash, KillAfterEnter, ::testing::Values(0, 5, 15, 50));

// Alice creates a group with `names` ("boris, carol"); her program ends at the trap; it starts
// again, and the group is in step for everyone.
void create_then_restart(const std::vector<std::string>& members, Trap::At at,
                         std::function<bool(const testnode::Request&)> pick, const std::string& tag) {
  Client& a = person("alice");
  if (!a.running()) {
    ASSERT_NO_FATAL_FAILURE(restart(a));
  }
  ASSERT_NO_FATAL_FAILURE(ensure_signed_up(members));
  std::string typed;
  for (const auto& n : members) typed += (typed.empty() ? "" : ", ") + n;
  ASSERT_TRUE(a.click(a.text("gui-app-render-home-sidebar-2"), "button"));
  ASSERT_TRUE(a.click("new_conversation_input", "text_field"));
  a.key("ctrl+a");
  a.type(typed);
  {
    Trap trap(a, at, std::move(pick));
    ASSERT_TRUE(a.click(a.text("gui-app-render-new-conversation-form-6"), "button"));
    ASSERT_TRUE(trap.sprung()) << "the program never made that request";
  }
  ASSERT_NO_FATAL_FAILURE(restart(a));
  std::map<std::string, Seat> group;
  std::vector<std::string> everyone = members;
  everyone.push_back("alice");
  for (const auto& n : everyone) {
    std::vector<std::string> others;
    for (const auto& o : everyone) {
      if (o != n) others.push_back(o);
    }
    group[n] = Seat{others};
  }
  expect_in_step(group, tag);
}

TEST(Crash, C05_EndedAfterTheNodeRegisteredANewGroup) {
  CRASH_READY();
  create_then_restart({"boris", "carol"}, Trap::At::kAnswer,
                      [](const testnode::Request& r) { return r.method == "POST" && r.path == "/v1/conversations"; },
                      "group registered");
}

// Each Welcome goes on its own post, one for each member's device.
std::function<bool(const testnode::Request&)> nth_welcome(int n) {
  auto seen = std::make_shared<std::atomic<int>>(0);
  return [seen, n](const testnode::Request& r) { return is_post(r, "/welcome") && ++*seen == n; };
}

TEST(Crash, C06_EndedBetweenTheWelcomesOfANewGroup) {
  CRASH_READY();
  create_then_restart({"boris", "dave"}, Trap::At::kAnswer, nth_welcome(1), "between the welcomes");
}

TEST(Crash, C07_EndedAfterTheWelcomesOfANewGroup) {
  CRASH_READY();
  create_then_restart({"carol", "dave"}, Trap::At::kAnswer, nth_welcome(2), "after the welcomes");
}

TEST(Crash, C08_EndedAfterTheGroupInfoOfANewGroup) {
  CRASH_READY();
  create_then_restart({"boris", "carol", "dave"}, Trap::At::kAnswer,
                      [](const testnode::Request& r) {
                        return r.method == "PUT" && r.path.starts_with("/v1/conversations/") &&
                               r.path.ends_with("/group_info");
                      },
                      "group info published");
}

// Alice adds Boris to her conversation with Erin; her program ends once the node has stored the
// commit, before its answer; it starts again, and the three are in step.
TEST(Crash, C09_EndedAfterTheNodeStoredTheCommitOfAnAdd) {
  CRASH_READY();
  Client& a = person("alice");
  if (!a.running()) {
    ASSERT_NO_FATAL_FAILURE(restart(a));
  }
  ASSERT_NO_FATAL_FAILURE(ensure_signed_up({"erin"}));
  ASSERT_TRUE(a.click(a.text("gui-app-render-home-sidebar-2"), "button"));
  ASSERT_TRUE(a.click("new_conversation_input", "text_field"));
  a.key("ctrl+a");
  a.type("erin");
  ASSERT_TRUE(a.click(a.text("gui-app-render-new-conversation-form-6"), "button"));
  ASSERT_TRUE(open_conversation(a, Seat{{"erin"}}));
  ASSERT_TRUE(a.click(a.text("gui-app-render-chat-15"), "button"));
  ASSERT_TRUE(a.click(a.text("gui-app-render-chat-16")));
  ASSERT_TRUE(a.click(a.text("gui-app-render-members-panel-6"), "text_field"));
  a.type("boris");
  {
    Trap trap(a, Trap::At::kAnswer, is_commit_post);
    ASSERT_TRUE(a.click(a.text("gui-app-render-members-panel-7"), "button"));
    ASSERT_TRUE(trap.sprung()) << "the program never posted the commit";
  }
  ASSERT_NO_FATAL_FAILURE(restart(a));
  expect_in_step({{"alice", Seat{{"erin"}, {"boris"}}}, {"erin", Seat{{"alice"}, {"boris"}}}, {"boris", Seat{{"alice", "erin"}}}},
                 "member added");
}

}  // namespace crash_test
}  // namespace ravik::gui::journey

int main(int argc, char** argv) {
  ravik::gui::journey::enter_loopback_namespace("crash");
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new ravik::gui::journey::crash_test::CrashEnvironment);
  ::testing::UnitTest::GetInstance()->listeners().Append(new ravik::gui::journey::crash_test::ScreensOnFailure);
  return RUN_ALL_TESTS();
}
