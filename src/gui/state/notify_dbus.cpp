// Desktop notifications through the freedesktop notification service on D-Bus.
#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "gui/state/notify.h"

namespace ravik::gui {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kAppName = "Ravik";
constexpr const char* kIcon = "ravik";
constexpr const char* kDefaultAction = "default";

std::unique_ptr<sdbus::IConnection> open_bus(const std::optional<std::string>& address) {
  if (address) return sdbus::createSessionBusConnectionWithAddress(*address);
  return sdbus::createSessionBusConnection();
}

// One shown notification: its own bus connection, subscribed to the service's two signals
// before the notification is sent, so that neither can come too early to be seen.
struct ShownNotification {
  std::unique_ptr<sdbus::IConnection> bus;
  std::unique_ptr<sdbus::IProxy> proxy;
  std::uint32_t id = 0;
  std::optional<std::string> action;  // the invoked action; none when it was closed
  bool ended = false;
};

// Blocks until the service reports the notification's click or its closing.
void wait_for_notification(std::unique_ptr<ShownNotification> shown, std::optional<common::Uuid> conversation,
                           std::function<void()> repaint) {
  try {
    shown->bus->enterEventLoop();
  } catch (const sdbus::Error&) {
    return;  // the bus went away: nothing can be clicked any more
  }
  std::optional<std::string> action = shown->action;
  shown->proxy.reset();
  shown->bus.reset();
  if (action) on_notification_action(conversation, repaint, *action);
}

}  // namespace

DbusNotifier::DbusNotifier(std::function<void()> repaint, std::optional<std::string> bus_address)
    : repaint_(std::move(repaint)), bus_address_(std::move(bus_address)) {}

Result<void> DbusNotifier::show(const std::string& summary, const std::string& body,
                                std::optional<common::Uuid> conversation) {
  auto shown = std::make_unique<ShownNotification>();
  ShownNotification* state = shown.get();
  try {
    shown->bus = open_bus(bus_address_);
    shown->proxy = sdbus::createProxy(*shown->bus, kService, kPath);
    // Both handlers run inside the wait thread's event loop, after the id is known.
    shown->proxy->uponSignal("ActionInvoked").onInterface(kInterface).call([state](std::uint32_t id, std::string action) {
      if (id != state->id || state->ended) return;
      state->ended = true;
      state->action = std::move(action);
      state->bus->leaveEventLoop();
    });
    shown->proxy->uponSignal("NotificationClosed").onInterface(kInterface).call([state](std::uint32_t id, std::uint32_t) {
      if (id != state->id || state->ended) return;
      state->ended = true;
      state->bus->leaveEventLoop();
    });
    shown->proxy->finishRegistration();
    const std::vector<std::string> actions{kDefaultAction, kAppName};
    const std::map<std::string, sdbus::Variant> hints;
    shown->proxy->callMethod("Notify")
        .onInterface(kInterface)
        .withArguments(std::string(kAppName), std::uint32_t{0}, std::string(kIcon), summary,
                       escape_notification_body(body), actions, hints, std::int32_t{-1})
        .storeResultsTo(shown->id);
  } catch (const sdbus::Error& e) {
    return fail(e.getName() + ": " + e.getMessage());
  }
  // A thread that cannot be started leaves the program in no state to go on.
  std::thread(wait_for_notification, std::move(shown), conversation, repaint_).detach();
  return {};
}

std::shared_ptr<Notifier> default_notifier(std::function<void()> repaint) {
  return std::make_shared<DbusNotifier>(std::move(repaint));
}

std::string escape_notification_body(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void on_notification_action(std::optional<common::Uuid> conversation, const std::function<void()>& repaint,
                            std::string_view action) {
  if (action != kDefaultAction) return;
  if (conversation) store_notification_click(*conversation);
  if (repaint) repaint();
}

}  // namespace ravik::gui
