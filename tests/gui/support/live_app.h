#pragma once
// A client as the user has it: the application object with the real backend thread, signed in to
// the loopback test node, drawn on the logic tier. Several can run in one test; all of one test
// share a data folder (profiles are kept apart by node and name).
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "gui/shell/app.h"
#include "gui/backend/loop.h"
#include "support/app_fixture.h"
#include "support/fake_window.h"
#include "support/ui_driver.h"
#include "testnode/test_node.h"

namespace ravik::gui::testing {

class LiveApp {
 public:
  // `backend` sets up the backend loop (tests give calls a loopback room and their own speaker).
  explicit LiveApp(const std::filesystem::path& data_root, backend::BackendOptions backend = {});
  ~LiveApp();
  LiveApp(const LiveApp&) = delete;
  LiveApp& operator=(const LiveApp&) = delete;

  // Signs in by password (a name the node does not know is created) and waits for the chat screen.
  bool sign_in(const std::string& node_address, const std::string& username, const std::string& password);
  // The same request without waiting for its outcome (for a sign-in the node is meant to refuse).
  bool send_sign_in(const std::string& node_address, const std::string& username, const std::string& password);

  // The one-to-one conversation with `peer` in the list, once it is there.
  std::optional<Uuid> conversation_with(const std::string& peer);
  // Starts it, again while the peer's keys for new conversations are still on their way (a sign-in
  // publishes them after the sign-in screen is left); its id, none when it never came.
  std::optional<Uuid> start_conversation(const std::string& peer);

  void frames(int n = 2);
  // Draws frames until `done` holds, waiting on the backend's wake-ups in between.
  bool frames_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(90));
  bool send(backend::BackendCommand command);
  // Clicks the item of the last frame and draws a few frames for the click to land.
  bool click(std::string_view label, std::optional<WidgetRole> role = std::nullopt);
  bool shows(std::string_view label) const { return driver_.recorder().find(label) != nullptr; }
  // Signs in and waits until the sign-in's own work is over (the live connection up, the key
  // packages handed in), so a conversation can be started with this user at once.
  bool sign_in_ready(const testnode::TestNode& node, const std::string& username);

  GuiApp& app() { return *app_; }
  ChatState& chat();
  LogicDriver& driver() { return driver_; }
  FakeWindow& window() { return *window_; }
  RecordingNotifier& notifier() { return *notifier_; }

 private:
  LogicDriver driver_;  // first: the application styles the toolkit context it finds
  std::shared_ptr<FakeWindow> window_ = std::make_shared<FakeWindow>();
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
  std::promise<void> backend_done_;
  bool live_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  int wakes_ = 0;
  std::unique_ptr<GuiApp> app_;
};

}  // namespace ravik::gui::testing
