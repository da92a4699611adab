// The home sidebar's forms and the server add window against the loopback node: several signed-in
// windows, each with its real backend, driven by label on the logic tier. Every wait is on the
// backends' wake-ups with a deadline.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include <imgui.h>

#include <gtest/gtest.h>

#include "gui/backend/thread.h"
#include "i18n/i18n.h"
#include "support/app_fixture.h"
#include "support/temp_dir.h"
#include "support/ui_driver.h"
#include "testnode/test_node.h"

namespace ravik::gui {
namespace forms_node_test {

using namespace std::chrono_literals;
using testing::LogicDriver;
namespace cmd = backend::command;

// Wake-ups of every client's backend, so that a wait returns as soon as something arrived.
struct Wakes {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  void bump() {
    std::lock_guard lock(mu);
    ++count;
    cv.notify_all();
  }
};

// One signed-in window: the application object with its own backend thread.
struct Client {
  Client(Wakes& wakes, std::string username) : name(std::move(username)) {
    AppServices services;
    services.window = window;
    services.notifier = std::make_shared<testing::RecordingNotifier>();
    services.start_backend = [this, &wakes](Sender<backend::BackendEvent> ev, Receiver<backend::BackendCommand> cmds,
                                            std::function<void()> repaint) {
      backend::BackendThreadOptions options;
      options.workers = 2;
      options.on_exit = [this] { done.set_value(); };
      backend::spawn_backend(
          std::move(ev),
          [repaint = std::move(repaint), &wakes] {
            repaint();
            wakes.bump();
          },
          std::move(cmds), std::move(options));
      live = true;
    };
    services.timing.refresh_after = 1s;  // pending invites are picked up within a test
    services.system_locales = [] { return std::string("en"); };
    services.install_fonts = false;
    app = std::make_unique<GuiApp>(std::move(services));
  }
  ~Client() {
    app.reset();  // closes the command channel: the backend ends
    if (live) {
      EXPECT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
    }
  }
  ChatState* chat() {
    auto* c = std::get_if<ChatScreen>(&app->screen);
    return c != nullptr ? c->state.get() : nullptr;
  }
  void send(backend::BackendCommand c) { ASSERT_TRUE(app->commands->send(std::move(c))); }
  bool has_conversation(const Uuid& id) {
    const auto& list = chat()->conversation_list;
    return std::any_of(list.begin(), list.end(), [&](const ConversationEntry& c) { return c.conversation_id == id; });
  }
  std::optional<Uuid> conversation_named(std::string_view peer) {
    for (const auto& c : chat()->conversation_list) {
      if (c.peer_name == peer) return c.conversation_id;
    }
    return std::nullopt;
  }
  const wire::ServerSummary* server_named(std::string_view server) {
    for (const auto& s : chat()->servers) {
      if (s.name == server) return &s;
    }
    return nullptr;
  }

  std::string name;
  std::shared_ptr<testing::FakeWindow> window = std::make_shared<testing::FakeWindow>();
  std::promise<void> done;
  bool live = false;
  std::unique_ptr<GuiApp> app;
};

struct Bench {
  Bench() {
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    i18n::set_language("en");
  }

  Client& add(std::string name) { return *clients.emplace_back(std::make_unique<Client>(wakes, std::move(name))); }

  // Every client takes in its events each frame; only `shown` is drawn (they share one toolkit
  // context, so one window at a time is looked at and clicked).
  void frames(Client& shown, int n = 3) {
    for (int i = 0; i < n; ++i) {
      for (auto& c : clients) {
        if (c.get() != &shown) c->app->logic();
      }
      driver.run_frames(1, [&] {
        shown.app->logic();
        shown.app->ui();
      });
    }
  }
  bool until(Client& shown, const std::function<bool()>& done, std::chrono::seconds limit = 90s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int seen = 0;
      {
        std::lock_guard lock(wakes.mu);
        seen = wakes.count;
      }
      frames(shown, 2);
      if (done()) return true;
      std::unique_lock lock(wakes.mu);
      wakes.cv.wait_for(lock, 100ms, [&] { return wakes.count != seen; });
    }
    return false;
  }
  bool shows(std::string_view label) const { return driver.recorder().find(label) != nullptr; }
  bool click(Client& c, std::string_view label, std::optional<WidgetRole> role = WidgetRole::Button) {
    frames(c, 20);  // a second click within the double-click time would select a word of a field
    bool ok = driver.click(label, role);
    frames(c, 4);
    return ok;
  }
  void type_into(Client& c, std::string_view field, std::string text) {
    ASSERT_TRUE(click(c, field, WidgetRole::TextField));
    driver.type(std::move(text));
    frames(c, 3);
  }
  std::size_t key_package_posts() const {
    auto requests = node.requests();
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [](const auto& r) {
      return r.method == "POST" && r.path == "/v1/key_packages";
    }));
  }
  // A new account through the sign-in form, once the node holds every account's key packages.
  void sign_up(Client& c) {
    frames(c);
    auto& form = std::get<LoginScreen>(c.app->screen).form;
    form.node_address = node.address();
    form.username = c.name;
    // The form shows its choices once the node has answered the probe of the new address.
    ASSERT_TRUE(until(c, [&] { return form.node_info.has_value(); })) << c.name;
    ASSERT_TRUE(click(c, tr("gui-app-render-login-15"), WidgetRole::Selectable));
    ASSERT_TRUE(click(c, tr("gui-app-render-login-25")));
    ASSERT_TRUE(until(c, [&] { return std::holds_alternative<RecoveryPhraseScreen>(c.app->screen); })) << c.name;
    ASSERT_TRUE(click(c, tr("gui-app-render-recovery-phrase-4"), WidgetRole::Checkbox));
    ASSERT_TRUE(click(c, tr("gui-app-render-recovery-phrase-5")));
    ASSERT_NE(c.chat(), nullptr) << c.name;
    ++accounts;
    ASSERT_TRUE(until(c, [&] { return key_package_posts() >= 5 * accounts; })) << c.name;
  }
  // Opens the form with the "✏" button, types the names, waits for what the mark must say and
  // presses "Create".
  void start_from_form(Client& c, const std::string& names, std::optional<std::string_view> mark) {
    ASSERT_FALSE(c.chat()->new_conversation_open);
    ASSERT_TRUE(click(c, tr("gui-app-render-home-sidebar-2")));
    type_into(c, "new_conversation_input", names);
    if (mark) {
      ASSERT_TRUE(until(c, [&] { return shows(*mark); })) << names;
    }
    ASSERT_TRUE(click(c, tr("gui-app-render-new-conversation-form-6")));
    EXPECT_FALSE(c.chat()->new_conversation_open);
  }

  ravik::testing::TempDir dir;
  LogicDriver driver;
  testnode::TestNode node;
  Wakes wakes;
  std::size_t accounts = 0;
  std::vector<std::unique_ptr<Client>> clients;  // last: they end before the node and the toolkit
};

TEST(FormsAgainstTheNode, ConversationWithOneNameAndGroupWithThreeReachEveryMember) {
  Bench b;
  Client& anna = b.add("anna");
  Client& bob = b.add("bob");
  Client& carol = b.add("carol");
  Client& dave = b.add("dave");
  for (Client* c : {&anna, &bob, &carol, &dave}) {
    b.sign_up(*c);
    if (HasFatalFailure()) return;
  }

  b.start_from_form(anna, "bob", "✅");
  std::optional<Uuid> direct;
  ASSERT_TRUE(b.until(anna, [&] {
    direct = anna.conversation_named("bob");
    return direct && bob.has_conversation(*direct);
  }));

  b.start_from_form(anna, " bob, carol, dave ", std::nullopt);
  std::optional<Uuid> group;
  ASSERT_TRUE(b.until(anna, [&] {
    for (const auto& c : anna.chat()->conversation_list) {
      if (c.conversation_id != *direct) group = c.conversation_id;
    }
    return group && bob.has_conversation(*group) && carol.has_conversation(*group) && dave.has_conversation(*group);
  }));
  EXPECT_EQ(anna.chat()->conversation_list.size(), 2U);
  EXPECT_EQ(carol.chat()->conversation_list.size(), 1U);
}

TEST(FormsAgainstTheNode, MissingNameIsMarkedAndCannotBeCreated) {
  Bench b;
  Client& anna = b.add("anna");
  b.sign_up(anna);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(b.click(anna, tr("gui-app-render-home-sidebar-2")));
  b.type_into(anna, "new_conversation_input", "nobody-here");
  ASSERT_TRUE(b.until(anna, [&] { return b.shows("❌"); }));
  EXPECT_FALSE(b.driver.recorder().find(tr("gui-app-render-new-conversation-form-6"))->enabled);
}

TEST(FormsAgainstTheNode, ServerFromTheAddWindowWithASlowChannelAndAnInvitedMember) {
  Bench b;
  Client& anna = b.add("anna");
  Client& bob = b.add("bob");
  b.sign_up(anna);
  b.sign_up(bob);
  if (HasFatalFailure()) return;

  ASSERT_TRUE(b.click(anna, tr("gui-app-render-rail-2")));
  b.type_into(anna, "new_server_name", "  Guild ");
  b.type_into(anna, "new_server_channel", "lobby");
  ASSERT_TRUE(b.click(anna, tr("gui-app-render-server-add-window-4")));
  EXPECT_FALSE(anna.chat()->server_add_open);
  const wire::ServerSummary* made = nullptr;
  ASSERT_TRUE(b.until(anna, [&] {
    made = anna.server_named("Guild");
    return made != nullptr && b.shows("# lobby") && b.shows(tr("gui-app-render-server-sidebar-4"));
  }));
  const Uuid server = made->id;

  b.type_into(anna, "new_channel_name", "slow-talk");
  ASSERT_TRUE(b.click(anna, tr("gui-app-render-new-conversation-form-6")));
  ASSERT_TRUE(b.until(anna, [&] { return b.shows("# slow-talk"); }));
  ASSERT_TRUE(b.driver.secondary_click("# slow-talk", WidgetRole::Selectable));
  b.frames(anna, 4);
  ASSERT_TRUE(b.click(anna, tr("gui-slow-mode-30"), WidgetRole::Selectable));
  ASSERT_TRUE(b.until(anna, [&] { return b.shows("# slow-talk 🐢"); }));

  // The invite link is made by a backend command; the link is shown in the server's settings.
  ASSERT_TRUE(b.click(anna, tr("gui-app-render-server-sidebar-1")));
  anna.send(cmd::CreateServerInvite{server});
  ASSERT_TRUE(b.until(anna, [&] {
    return anna.chat()->server_settings && !anna.chat()->server_settings->invite_link.empty();
  }));
  std::string link = anna.chat()->server_settings->invite_link;

  ASSERT_TRUE(b.click(bob, tr("gui-app-render-rail-2")));
  b.type_into(bob, "server_join_link", "  " + link + "  ");
  ASSERT_TRUE(b.click(bob, tr("gui-app-render-new-conversation-form-14")));
  EXPECT_FALSE(bob.chat()->server_add_open);
  ASSERT_TRUE(b.until(bob, [&] { return bob.chat()->status_text == tr("gui-backend-open-link-1"); }))
      << bob.chat()->status_text;
  EXPECT_EQ(bob.server_named("Guild"), nullptr);

  // Approved by a backend command of the owner; "Check invites" in the menu picks it up.
  anna.send(cmd::AddServerMember{"bob", server});
  b.frames(bob);
  ASSERT_TRUE(b.click(bob, tr("gui-app-render-home-sidebar-1")));
  ASSERT_TRUE(b.click(bob, tr("gui-app-render-home-menu-12"), WidgetRole::Selectable));
  ASSERT_TRUE(b.until(bob, [&] { return bob.server_named("Guild") != nullptr && b.shows("Guild"); }));
}

}  // namespace forms_node_test
}  // namespace ravik::gui
