#pragma once
// An application object with a recording window and the backend replaced by the test: the test
// sends events as the backend would and reads the commands the interface sent.
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/shell/app.h"
#include "support/fake_window.h"
#include "support/temp_dir.h"

namespace ravik::gui::testing {

// The commands of one kind among those sent.
template <class C>
std::vector<C> only(const std::vector<backend::BackendCommand>& all) {
  std::vector<C> out;
  for (const auto& c : all) {
    if (auto* v = std::get_if<C>(&c)) out.push_back(*v);
  }
  return out;
}

// An id whose last byte is n.
inline common::Uuid test_uuid(std::uint8_t n) {
  common::Uuid u{};
  u.bytes[15] = n;
  return u;
}

class RecordingNotifier final : public Notifier {
 public:
  struct Shown {
    std::string summary, body;
    std::optional<common::Uuid> conversation;
  };
  Result<void> show(const std::string& summary, const std::string& body,
                    std::optional<common::Uuid> conversation) override {
    shown.push_back({summary, body, conversation});
    if (failing) return fail("no notification service");
    return {};
  }
  std::vector<Shown> shown;
  bool failing = false;
};

// A manual clock for the refresh timer.
struct ManualClock {
  std::chrono::steady_clock::time_point t{std::chrono::seconds(1000)};
  std::function<std::chrono::steady_clock::time_point()> fn() {
    return [this] { return t; };
  }
};

class AppFixture {
 public:
  // `language_file`: the content of language.txt before the start, when there is one.
  explicit AppFixture(std::optional<std::string> language_file = std::nullopt, std::string system_locales = "en-US");
  // A restart: the application starts on the data folder an earlier fixture left behind.
  struct Restart {
    std::filesystem::path data_home;
  };
  explicit AppFixture(Restart earlier, std::string system_locales = "en-US");
  ~AppFixture();

  GuiApp& app() { return *app_; }
  FakeWindow& window() { return *window_; }
  RecordingNotifier& notifier() { return *notifier_; }
  ManualClock& clock() { return clock_; }
  const std::filesystem::path& data_home() const { return home_; }

  void send(backend::BackendEvent e) { ASSERT_TRUE(events_->send(std::move(e))); }
  // Every command the interface sent since the last call.
  std::vector<backend::BackendCommand> commands() { return commands_->drain(); }
  // Signs in as `username` with the given conversations and drains it.
  ChatState& sign_in(const std::string& username, std::vector<ConversationEntry> conversations = {},
                     common::Uuid user_id = common::Uuid{});
  ChatState& chat();

 private:
  ravik::testing::TempDir dir_;
  std::filesystem::path home_ = dir_.path();
  ManualClock clock_;
  std::shared_ptr<FakeWindow> window_ = std::make_shared<FakeWindow>();
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
  std::optional<Sender<backend::BackendEvent>> events_;
  std::optional<Receiver<backend::BackendCommand>> commands_;
  std::unique_ptr<GuiApp> app_;

  void start(std::string system_locales);
};

}  // namespace ravik::gui::testing
