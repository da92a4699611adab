/*
 * Runs the application against a real backend thread while the test's thread draws its frames. The
 * backend's wake callback bumps a counter under the mutex and signals the condition variable;
 * frames_until draws, tests its condition, then sleeps until the counter moves or a short timeout
 * passes. The sign-in and conversation helpers send a command and wait this way. Destruction drops
 * the application first and then waits for the backend to exit, since its callbacks point into
 * this object.
 */
#include "support/live_app.h"

#include <gtest/gtest.h>

#include "gui/state/profiles.h"
#include "gui/backend/thread.h"

namespace ravik::gui::testing {

using namespace std::chrono_literals;

LiveApp::LiveApp(const std::filesystem::path& data_root, backend::BackendOptions backend) {
  ::setenv("XDG_DATA_HOME", data_root.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", data_root.c_str(), 1);
  window_->focus_state = true;
  AppServices services;
  services.window = window_;
  services.notifier = notifier_;
  services.start_backend = [this, backend = std::move(backend)](Sender<backend::BackendEvent> ev, Receiver<backend::BackendCommand> cmd,
                                  std::function<void()> repaint) {
    backend::BackendThreadOptions options;
    options.loop = backend;
    options.workers = 2;
    // A promise can be fulfilled only once, so one object serves a single backend run.
    options.on_exit = [this] { backend_done_.set_value(); };
    auto wake = [this, repaint = std::move(repaint)] {
      // Called before the lock is taken, so mu_ is not held while the application's callback runs.
      repaint();
      std::lock_guard lock(mu_);
      ++wakes_;
      cv_.notify_all();
    };
    backend::spawn_backend(std::move(ev), std::move(wake), std::move(cmd), std::move(options));
    // Tells the destructor that an exit is coming; without a backend nobody would fulfil the
    // promise and the wait would last its full 60 seconds.
    live_ = true;
  };
  services.system_locales = [] { return std::string("en"); };
  services.install_fonts = false;
  // The periodic refresh brings the welcomes of new conversations: a peer's new conversation
  // shows within a second instead of the product's twenty.
  services.timing.refresh_after = 1s;
  app_ = std::make_unique<GuiApp>(std::move(services));
}

LiveApp::~LiveApp() {
  app_.reset();  // closes the command channel: the backend ends
  if (live_) {
    EXPECT_EQ(backend_done_.get_future().wait_for(60s), std::future_status::ready);
  }
}

bool LiveApp::sign_in(const std::string& node_address, const std::string& username, const std::string& password) {
  if (!send_sign_in(node_address, username, password)) return false;
  return frames_until([&] { return std::holds_alternative<ChatScreen>(app_->screen); });
}

std::optional<Uuid> LiveApp::conversation_with(const std::string& peer) {
  for (const auto& c : chat().conversation_list) {
    if (c.peer_name == peer) return c.conversation_id;
  }
  return std::nullopt;
}

std::optional<Uuid> LiveApp::start_conversation(const std::string& peer) {
  const auto end = std::chrono::steady_clock::now() + 120s;
  // The limit is checked only between attempts, and an attempt may itself wait 90 seconds: one
  // begun at 119 seconds can end near 209.
  while (std::chrono::steady_clock::now() < end) {
    // Cleared before each attempt, or the error left by the previous one would end the wait at
    // once.
    chat().status_is_error = false;
    if (!send(backend::command::StartConversation{peer})) return std::nullopt;
    if (!frames_until([&] { return conversation_with(peer) || chat().status_is_error; })) return std::nullopt;
    if (auto found = conversation_with(peer)) return found;
  }
  return std::nullopt;
}

bool LiveApp::send_sign_in(const std::string& node_address, const std::string& username,
                           const std::string& password) {
  app_->node_address = node_address;
  backend::command::SignInWithSecret c;
  c.secret = {backend::LoginSecret::Kind::kPassword, password};
  c.node_address = node_address;
  c.profile_dir = profile_dir(profile_key(node_address, username));
  c.username = username;
  return send(std::move(c));
}

void LiveApp::frames(int n) {
  driver_.run_frames(n, [&] {
    app_->logic();
    app_->ui();
  });
}

bool LiveApp::frames_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int seen = 0;
    {
      std::lock_guard lock(mu_);
      // Read before drawing so that a wake during the frames is not lost: with seen at 7 and a
      // wake raising the counter to 8 meanwhile, the wait below returns immediately.
      seen = wakes_;
    }
    frames(2);
    if (done()) return true;
    std::unique_lock lock(mu_);
    // The 100 ms cap keeps frames coming without wakes, so changes driven by time alone are still
    // noticed.
    cv_.wait_for(lock, 100ms, [&] { return wakes_ != seen; });
  }
  return false;
}

bool LiveApp::send(backend::BackendCommand command) {
  return app_->commands.has_value() && app_->commands->send(std::move(command));
}

bool LiveApp::click(std::string_view label, std::optional<WidgetRole> role) {
  bool ok = driver_.click(label, role);
  frames(4);
  return ok;
}

bool LiveApp::sign_in_ready(const testnode::TestNode& node, const std::string& username) {
  auto packages = [&] {
    std::size_t n = 0;
    for (const auto& r : node.requests()) n += r.method == "POST" && r.path == "/v1/key_packages" ? 1 : 0;
    return n;
  };
  // Counted before signing in, so uploads from earlier users do not satisfy the wait: with 5
  // already recorded, it needs 10.
  const std::size_t before = packages();
  if (!sign_in(node.address(), username, username + "-password-1")) return false;
  return frames_until([&] { return node.websocket_sessions_of(username) == 1 && packages() >= before + 5; });
}

ChatState& LiveApp::chat() {
  auto* c = std::get_if<ChatScreen>(&app_->screen);
  if (c == nullptr) throw std::runtime_error("not on the chat screen");
  return *c->state;
}

}  // namespace ravik::gui::testing
