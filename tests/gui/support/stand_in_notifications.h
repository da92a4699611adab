/*
 * Serves the notification interface over D-Bus on the event loop's own thread while the test plans
 * answers and reads the record from its thread; one mutex guards the record, the id counter and
 * the planned answer. The constructor starts the loop last, once the method and signals are
 * registered, and the destructor stops it.
 */
#pragma once
// A small stand-in for the desktop's notification service on a private session bus: it owns
// org.freedesktop.Notifications, records each notification and answers it, as its reply goes
// out, with the planned signal (an invoked action, or the notification closed unclicked).
#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ravik::gui::testing {

inline constexpr const char* kNotifyService = "org.freedesktop.Notifications";
inline constexpr const char* kNotifyPath = "/org/freedesktop/Notifications";
inline constexpr const char* kNotifyInterface = "org.freedesktop.Notifications";

struct Received {
  std::string app;
  std::uint32_t replaces = 0;
  std::string icon;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
  // Only the number of hints is kept, not their names or values.
  std::size_t hints = 0;
  std::int32_t timeout = 0;
};

class StandInService {
 public:
  explicit StandInService(const std::string& address) : bus_(sdbus::createSessionBusConnectionWithAddress(address)) {
    bus_->requestName(kNotifyService);
    object_ = sdbus::createObject(*bus_, kNotifyPath);
    // The lambda's parameter types determine the D-Bus signature, here susssasa{sv}i with a u
    // reply, so changing one changes which calls match.
    object_->registerMethod("Notify").onInterface(kNotifyInterface).implementedAs(
        [this](std::string app, std::uint32_t replaces, std::string icon, std::string summary, std::string body,
               std::vector<std::string> actions, std::map<std::string, sdbus::Variant> hints,
               std::int32_t timeout) -> std::uint32_t {
          std::lock_guard lock(mu_);
          // Ids run 1, 2, 3 and so on, even for a call that asks to replace an earlier
          // notification; that request is only recorded.
          const std::uint32_t id = next_id_++;
          received_.push_back(Received{std::move(app), replaces, std::move(icon), std::move(summary), std::move(body),
                                       std::move(actions), hints.size(), timeout});
          // Emitted before the handler returns, so the signal goes out ahead of the reply that
          // tells the caller its id.
          if (answer_) {
            object_->emitSignal("ActionInvoked").onInterface(kNotifyInterface).withArguments(id, *answer_);
          } else {
            // Reason 2 means dismissed by the user in the desktop notification specification.
            object_->emitSignal("NotificationClosed").onInterface(kNotifyInterface).withArguments(id, std::uint32_t{2});
          }
          return id;
        });
    object_->registerSignal("ActionInvoked").onInterface(kNotifyInterface).withParameters<std::uint32_t, std::string>();
    object_->registerSignal("NotificationClosed").onInterface(kNotifyInterface).withParameters<std::uint32_t, std::uint32_t>();
    object_->finishRegistration();
    bus_->enterEventLoopAsync();
  }
  ~StandInService() { bus_->leaveEventLoop(); }

  // The action invoked on the next notifications; none: they are closed unclicked.
  void answer_with(std::optional<std::string> action) {
    std::lock_guard lock(mu_);
    answer_ = std::move(action);
  }
  std::vector<Received> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  // Declared before object_, so the object is destroyed while its connection still exists.
  std::unique_ptr<sdbus::IConnection> bus_;
  std::unique_ptr<sdbus::IObject> object_;
  std::mutex mu_;
  std::vector<Received> received_;
  std::uint32_t next_id_ = 1;
  // Until answer_with is called, notifications are answered by invoking the action named default.
  std::optional<std::string> answer_ = std::string("default");
};

}  // namespace ravik::gui::testing
