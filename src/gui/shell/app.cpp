#include "gui/shell/app.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/core.h>
#include <imgui.h>

#include "common/text.h"
#include "gui/state/fonts.h"
#include "gui/state/palette.h"
#include "gui/widgets/palette_style.h"
#include "gui/state/profiles.h"
#include "gui/backend/thread.h"
#include "gui/screens/signed_out.h"
#include "gui/screens/chat_view.h"
#include "gui/screens/signed_in.h"
#include "i18n/i18n.h"

namespace ravik::gui {

namespace {

// A call of `request` on the window that any thread may make, and that does nothing once the
// window is gone.
std::function<void()> from_any_thread(const std::shared_ptr<WindowShell>& window, void (WindowShell::*request)()) {
  return [weak = std::weak_ptr<WindowShell>(window), request] {
    if (auto w = weak.lock()) (w.get()->*request)();
  };
}

std::function<void()> repaint_from_any_thread(const std::shared_ptr<WindowShell>& window) {
  return from_any_thread(window, &WindowShell::request_repaint);
}

std::optional<std::string> read_language_file() {
  std::ifstream in(language_file_path(), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(256, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return std::string(common::trim_unicode_space(text));
}

template <class T>
struct Channel {
  Sender<T> tx;
  Receiver<T> rx;
};
template <class T>
Channel<T> channel() {
  auto [tx, rx] = make_channel<T>();
  return {std::move(tx), std::move(rx)};
}

}  // namespace

BackendStarter real_backend() {
  return [](Sender<backend::BackendEvent> events, Receiver<backend::BackendCommand> commands,
            std::function<void()> repaint) {
    backend::spawn_backend(std::move(events), std::move(repaint), std::move(commands));
  };
}

std::string system_locales_from_env() {
  // The first variable that is set decides, and of a list in LANGUAGE only its first entry:
  // "de:ru" is a German setting, which this program does not have, not a Russian one.
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') continue;
    std::string_view item(v);
    item = item.substr(0, item.find(':'));
    // "ru_RU.UTF-8" names the language "ru-RU".
    item = item.substr(0, item.find_first_of(".@"));
    if (item.empty() || item == "C" || item == "POSIX") return {};
    std::string tag(item);
    for (char& c : tag) c = c == '_' ? '-' : c;
    return tag;
  }
  return {};
}

void GuiApp::apply_language() {
  if (auto text = read_language_file(); text && i18n::set_language(*text)) return;
  std::string locales = services_.system_locales ? services_.system_locales() : system_locales_from_env();
  i18n::set_language(i18n::negotiate_language(locales));
}

GuiApp::GuiApp(AppServices services) : events(make_channel<backend::BackendEvent>().second), services_(std::move(services)) {
  apply_language();
  migrate_profiles(profiles_root(), default_node_address());
  if (ImGui::GetCurrentContext() != nullptr) {
    apply_theme_palette(ImGui::GetStyle(), "classic");
    if (services_.install_fonts) install_fonts(ImGui::GetIO());
  }
  window().maximise();

  auto cmd = channel<backend::BackendCommand>();
  auto ev = channel<backend::BackendEvent>();
  events = std::move(ev.rx);
  commands = std::move(cmd.tx);
  // The backend's call for each event it sends: the loop takes the events in and draws only when
  // one changed what is shown.
  auto wake = from_any_thread(services_.window, &WindowShell::request_wake);
  if (services_.start_backend) services_.start_backend(std::move(ev.tx), std::move(cmd.rx), std::move(wake));

  node_address = std::string(default_node_address());
  LoginScreen login;
  login.form.node_address = node_address;
  screen = std::move(login);
  last_refresh = services_.timing.now();
}

GuiApp::~GuiApp() = default;

void GuiApp::logic() { (void)take_in(); }

bool GuiApp::take_in() {
  bool changed = false;
  if (commands) {
    Sender<backend::BackendCommand> sender = *commands;
    changed = drain_events(*this, sender, window());
  }

  if (auto clicked = take_notification_click()) {
    if (auto* chat = std::get_if<ChatScreen>(&screen)) {
      chat->state->selected_conversation = *clicked;
      window().unminimise();
      window().focus();
      changed = true;
    }
  }

  if (links_) {
    while (auto link = links_->try_recv()) {
      pending_link = std::move(*link);
      window().unminimise();
      window().focus();
      changed = true;
    }
  }

  if (auto* chat = std::get_if<ChatScreen>(&screen)) {
    if (pending_link && commands) {
      (void)commands->send(backend::command::OpenDeepLink{std::exchange(pending_link, std::nullopt).value()});
    }
    auto now = services_.timing.now();
    if (now - last_refresh >= services_.timing.refresh_after) {
      last_refresh = now;
      if (commands) (void)commands->send(backend::command::Refresh{});
    }
    // The open conversation's typing and presence are asked for while no frame is drawn too.
    if (commands && chat->state->selected_conversation) {
      typing_poll(*chat->state, *commands, *chat->state->selected_conversation);
    }
  }

  window().request_wake_after(services_.timing.repaint_within);
  update_title();
  return changed;
}

void GuiApp::update_title() {
  std::uint64_t n = 0;
  if (auto* chat = std::get_if<ChatScreen>(&screen)) n = title_unread_count(*chat->state);
  if (n != shown_unread) {
    shown_unread = n;
    window().set_title(n > 0 ? fmt::format("({}) Ravik", n) : std::string("Ravik"));
  }
}

void GuiApp::ui() {
  if (auto* chat = std::get_if<ChatScreen>(&screen)) {
    if (!chat->state->repaint_from_any_thread) {
      chat->state->repaint_from_any_thread = repaint_from_any_thread(services_.window);
    }
    render_signed_in(window(), *commands, *chat->state);
    // The frame may have read conversations (or marked all read): the title follows the badges
    // of this frame, not those of the next.
    update_title();
    return;
  }
  if (auto* rp = std::get_if<RecoveryPhraseScreen>(&screen)) {
    bool continue_requested = false;
    render_recovery_phrase_panel(rp->recovery_phrase, rp->phrase_saved, continue_requested);
    if (continue_requested) {
      auto key = profile_key(node_address, rp->username);
      auto state = ChatState::create(rp->username, key, rp->user_id, rp->conversations);
      state->own_address = rp->own_address;
      screen = ChatScreen{std::move(state)};
    }
    return;
  }
  auto& login = std::get<LoginScreen>(screen);
  LoginSystem system = process_login_system();
  system.close_window = [this] { window().close(); };
  render_login_panel(login.form, *commands, system);
}

}  // namespace ravik::gui
