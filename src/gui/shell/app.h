#pragma once
// The application object: what the window drives every frame. `logic` takes in what came from
// outside (backend events, a clicked notification, deep links) and keeps the title; `ui` draws
// the current screen. Nothing here waits on the network, the store or the disk.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "core/wire/node_records.h"
#include "crypto/primitives.h"
#include "gui/state/chat_state.h"
#include "gui/state/notify.h"
#include "gui/state/window.h"
#include "gui/backend/commands.h"
#include "gui/backend/events.h"
#include "gui/screens/signed_out.h"

namespace ravik::gui {

struct LoginScreen {
  LoginForm form;
};
struct RecoveryPhraseScreen {
  // The phrase is the account's key: it leaves memory with the screen.
  ~RecoveryPhraseScreen() { crypto::wipe(recovery_phrase.data(), recovery_phrase.size()); }
  std::string recovery_phrase;
  std::string username;
  std::string own_address;
  std::vector<ConversationEntry> conversations;
  Uuid user_id;
  bool phrase_saved = false;
};
struct ChatScreen {
  std::unique_ptr<ChatState> state;
};
using Screen = std::variant<LoginScreen, RecoveryPhraseScreen, ChatScreen>;

// The refresh period and the repaint timer, injectable so tests run in milliseconds.
struct AppTiming {
  std::chrono::seconds refresh_after{20};
  std::chrono::milliseconds repaint_within{300};
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// How the backend is started: the real thread, or a test's own receiver.
using BackendStarter = std::function<void(Sender<backend::BackendEvent>, Receiver<backend::BackendCommand>,
                                          std::function<void()> repaint)>;
BackendStarter real_backend();

struct AppServices {
  std::shared_ptr<WindowShell> window;
  std::shared_ptr<Notifier> notifier;
  BackendStarter start_backend;
  AppTiming timing;
  // System locales as the environment gives them (LANGUAGE, LC_ALL, LC_MESSAGES, LANG).
  std::function<std::string()> system_locales;
  bool install_fonts = true;
};

class GuiApp {
 public:
  explicit GuiApp(AppServices services);
  ~GuiApp();
  GuiApp(const GuiApp&) = delete;
  GuiApp& operator=(const GuiApp&) = delete;

  void logic();
  void ui();
  // What `logic` does, for a wake of the loop without input: true when something came in that
  // the screen may show, which is worth a frame.
  bool take_in();

  // Set by the program start after construction.
  void set_link_receiver(std::optional<Receiver<std::string>> links) { links_ = std::move(links); }
  void set_pending_link(std::optional<std::string> link) { pending_link = std::move(link); }

  Receiver<backend::BackendEvent> events;
  std::string node_address;
  std::optional<std::string> pending_link;
  Screen screen;
  std::chrono::steady_clock::time_point last_refresh;
  std::optional<Sender<backend::BackendCommand>> commands;
  std::uint64_t shown_unread = 0;

  WindowShell& window() { return *services_.window; }
  Notifier& notifier() { return *services_.notifier; }
  const AppTiming& timing() const { return services_.timing; }

 private:
  void apply_language();
  // The window title's unread count, set only when it changed.
  void update_title();
  AppServices services_;
  std::optional<Receiver<std::string>> links_;
};

// Applies every waiting backend event to the application, in arrival order; false when none of
// them changed anything.
bool drain_events(GuiApp& app, const Sender<backend::BackendCommand>& commands, WindowShell& window);

// The system locales in preference order, as the environment gives them.
std::string system_locales_from_env();

}  // namespace ravik::gui
