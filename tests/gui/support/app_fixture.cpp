/*
 * Builds a GuiApp whose backend start callback merely keeps the two channel ends, so the test
 * itself plays the backend. Both constructors point the XDG variables at a data folder before
 * calling start, which creates the application.
 */
#include "support/app_fixture.h"

#include <fstream>

#include "i18n/i18n.h"

namespace ravik::gui::testing {

AppFixture::AppFixture(std::optional<std::string> language_file, std::string system_locales) {
  // Profiles, the language file and the port file all land in the test's own folder.
  ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
  // No value leaves the file absent, whereas an empty string still creates an empty one.
  if (language_file) {
    auto root = dir_.path() / "ravik" / "ravik-profiles";
    std::filesystem::create_directories(root);
    std::ofstream(root / "language.txt", std::ios::binary) << *language_file;
  }
  start(std::move(system_locales));
}

AppFixture::AppFixture(Restart earlier, std::string system_locales) : home_(std::move(earlier.data_home)) {
  ::setenv("XDG_DATA_HOME", home_.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", home_.c_str(), 1);
  start(std::move(system_locales));
}

void AppFixture::start(std::string system_locales) {
  AppServices services;
  services.window = window_;
  services.notifier = notifier_;
  services.start_backend = [this](Sender<backend::BackendEvent> ev, Receiver<backend::BackendCommand> cmd,
                                  std::function<void()>) {
    // send() and commands() dereference these optionals unchecked, so they work only after the
    // application has called this.
    events_ = std::move(ev);
    commands_ = std::move(cmd);
  };
  // The function points at clock_, which is declared before app_ and so outlives it.
  services.timing.now = clock_.fn();
  services.system_locales = [system_locales] { return system_locales; };
  services.install_fonts = false;
  app_ = std::make_unique<GuiApp>(std::move(services));
}

AppFixture::~AppFixture() = default;

ChatState& AppFixture::sign_in(const std::string& username, std::vector<ConversationEntry> conversations,
                               common::Uuid user_id) {
  // Sending only queues the event; the logic pass takes it up, and chat() throws if another screen
  // is showing.
  send(backend::event::SignedIn{std::move(conversations), username, username + "@node", user_id});
  app_->logic();
  return chat();
}

ChatState& AppFixture::chat() {
  auto* c = std::get_if<ChatScreen>(&app_->screen);
  if (c == nullptr) throw std::runtime_error("not on the chat screen");
  return *c->state;
}

}  // namespace ravik::gui::testing
