#include "gui/shell/app.h"
#include "gui/state/profiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "i18n/i18n.h"
#include "support/app_fixture.h"
#include "support/ui_driver.h"

namespace ravik::gui {
namespace app_test {

using testing::AppFixture;
namespace cmd = backend::command;

using testing::only;
common::Uuid id(std::uint8_t n) { return testing::test_uuid(n); }

TEST(GuiApp, StartsOnTheSignInScreenMaximised) {
  AppFixture f;
  auto* login = std::get_if<LoginScreen>(&f.app().screen);
  ASSERT_NE(login, nullptr);
  EXPECT_EQ(login->form.node_address, default_node_address());
  EXPECT_EQ(f.app().node_address, default_node_address());
  EXPECT_EQ(f.window().maximised, 1);
  f.app().logic();
  ASSERT_FALSE(f.window().delayed_repaints.empty());
  EXPECT_EQ(f.window().delayed_repaints.back(), std::chrono::milliseconds(300));
  EXPECT_TRUE(f.window().titles.empty());  // the title is set only when the count changes
}

TEST(GuiApp, LanguageFileIsTrimmedAndCaseSensitive) {
  struct Case {
    std::optional<std::string> file;
    std::string locales;
    std::string_view want;
  };
  const Case cases[] = {
      {" en\n", "ru-RU", "en"},
      {"EN", "ru-RU", "ru"},
      {std::nullopt, "de-DE,ru", "ru"},
      {std::nullopt, "", "en"},
      {"ru", "en-GB", "ru"},
  };
  for (const auto& c : cases) {
    AppFixture f(c.file, c.locales);
    EXPECT_EQ(i18n::current_language(), c.want) << c.file.value_or("(none)") << " " << c.locales;
  }
}

// Sets the locale variables for one case and puts back what was there.
class LocaleEnvironment {
 public:
  LocaleEnvironment() {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.emplace_back(v != nullptr ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~LocaleEnvironment() {
    for (std::size_t i = 0; i < std::size(kNames); ++i) set(kNames[i], saved_[i]);
  }
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

 private:
  std::vector<std::optional<std::string>> saved_;
};

TEST(GuiApp, TheLanguageComesFromTheFirstLocaleOfTheFirstVariableSet) {
  struct Case {
    std::optional<std::string> language, lc_all, lc_messages, lang;
    std::string_view locales, chosen;
  };
  const Case cases[] = {
      {"de:ru", std::nullopt, std::nullopt, "ru_RU.UTF-8", "de", "en"},
      {"ru:en", std::nullopt, std::nullopt, std::nullopt, "ru", "ru"},
      {"", "ru_RU.UTF-8", "en_GB.UTF-8", std::nullopt, "ru-RU", "ru"},
      {std::nullopt, std::nullopt, "C", "ru_RU.UTF-8", "", "en"},
      {std::nullopt, std::nullopt, std::nullopt, "ru_UA@euro", "ru-UA", "ru"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "", "en"},
  };
  LocaleEnvironment keep;
  for (const auto& c : cases) {
    LocaleEnvironment::set("LANGUAGE", c.language);
    LocaleEnvironment::set("LC_ALL", c.lc_all);
    LocaleEnvironment::set("LC_MESSAGES", c.lc_messages);
    LocaleEnvironment::set("LANG", c.lang);
    std::string locales = system_locales_from_env();
    EXPECT_EQ(locales, c.locales) << c.locales;
    EXPECT_EQ(i18n::negotiate_language(locales), c.chosen) << c.locales;
  }
}

TEST(GuiApp, NotificationClickBeforeSignInIsDropped) {
  AppFixture f;
  store_notification_click(id(1));
  f.app().logic();
  EXPECT_EQ(f.window().focused_count, 0);
  f.sign_in("anna", {{id(1), "bob"}});
  f.app().logic();
  EXPECT_EQ(f.chat().selected_conversation, std::nullopt);
  EXPECT_EQ(f.window().focused_count, 0);

  store_notification_click(id(1));
  f.app().logic();
  EXPECT_EQ(f.chat().selected_conversation, id(1));
  EXPECT_EQ(f.window().unminimised, 1);
  EXPECT_EQ(f.window().focused_count, 1);
}

TEST(GuiApp, ThreeLinksInOneFrameRaiseThriceAndTheLastIsOpenedOnceSignedIn) {
  AppFixture f;
  auto [tx, rx] = make_channel<std::string>();
  f.app().set_link_receiver(std::move(rx));
  for (const char* l : {"ravik://a", "ravik://b", "ravik://c"}) tx.send(l);
  f.app().logic();
  EXPECT_EQ(f.window().unminimised, 3);
  EXPECT_EQ(f.window().focused_count, 3);
  EXPECT_EQ(f.app().pending_link, "ravik://c");
  EXPECT_TRUE(only<cmd::OpenDeepLink>(f.commands()).empty());

  f.sign_in("anna");
  auto opened = only<cmd::OpenDeepLink>(f.commands());
  ASSERT_EQ(opened.size(), 1U);
  EXPECT_EQ(opened[0].link, "ravik://c");
  EXPECT_EQ(f.app().pending_link, std::nullopt);
  f.app().logic();
  EXPECT_TRUE(only<cmd::OpenDeepLink>(f.commands()).empty());
}

TEST(GuiApp, RefreshTimerStartsAtCreation) {
  AppFixture f;
  f.clock().t += std::chrono::seconds(25);
  f.sign_in("anna");
  EXPECT_EQ(only<cmd::Refresh>(f.commands()).size(), 1U);
  f.clock().t += std::chrono::seconds(19);
  f.app().logic();
  EXPECT_TRUE(only<cmd::Refresh>(f.commands()).empty());
  f.clock().t += std::chrono::seconds(1);
  f.app().logic();
  EXPECT_EQ(only<cmd::Refresh>(f.commands()).size(), 1U);
}

TEST(GuiApp, TitleCountsUnreadOutsideMutedConversations) {
  AppFixture f;
  f.window().focus_state = false;
  f.sign_in("anna", {{id(1), "bob"}, {id(2), "carl"}});
  f.send(backend::event::NewMessages{id(1), {{1, "hi"}, {2, "there"}}, false});
  f.send(backend::event::NewMessages{id(2), {{1, "yo"}}, false});
  f.app().logic();
  ASSERT_FALSE(f.window().titles.empty());
  EXPECT_EQ(f.window().titles.back(), "(3) Ravik");

  f.send(backend::event::NotificationLevels{{{id(1), "none"}}});
  f.app().logic();
  EXPECT_EQ(f.window().titles.back(), "(1) Ravik");
  auto before = f.window().titles.size();
  f.app().logic();
  EXPECT_EQ(f.window().titles.size(), before);

  f.chat().unread_counts.clear();
  f.app().logic();
  EXPECT_EQ(f.window().titles.back(), "Ravik");
}

// The repaint request handed to a call's capture threads: made from another thread it reaches the
// window; made after the application and its window are gone it does nothing.
TEST(GuiApp, TheSignedInStateCarriesARepaintRequestForOtherThreads) {
  std::function<void()> request;
  {
    testing::LogicDriver driver;  // first: the application styles the toolkit context it finds
    AppFixture f;
    f.sign_in("anna", {{id(1), "bob"}});
    driver.run_frames(1, [&] {
      f.app().logic();
      f.app().ui();
    });
    request = f.chat().repaint_from_any_thread;
    ASSERT_TRUE(request);
    const int before = f.window().repaints;
    std::thread([&] { request(); }).join();
    EXPECT_EQ(f.window().repaints, before + 1);
  }
  std::thread([&] { request(); }).join();
}

}  // namespace app_test
}  // namespace ravik::gui
