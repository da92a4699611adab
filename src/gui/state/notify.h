#pragma once
// Desktop notifications behind a small interface, and the slot through which a clicked
// notification reaches the next frame.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "common/uuid.h"

namespace ravik::gui {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows one notification; a click on it is stored for take_notification_click.
  virtual Result<void> show(const std::string& summary, const std::string& body,
                            std::optional<common::Uuid> conversation) = 0;
};

// Writes each notification as one line on standard error.
class LoggingNotifier final : public Notifier {
 public:
  Result<void> show(const std::string& summary, const std::string& body,
                    std::optional<common::Uuid> conversation) override;
};

// The desktop's notification service (org.freedesktop.Notifications) on the session bus, or on
// the bus at `bus_address`. One thread of its own holds the one bus connection: `show` only queues
// (the window never waits on the service, which may hang), and the thread sends, logs a failure
// with "[notify]", and waits for the clicks and closings of every shown notification; a click
// stores the conversation and asks for a repaint. Queued and remembered notifications are bounded.
class DbusNotifier final : public Notifier {
 public:
  explicit DbusNotifier(std::function<void()> repaint = {}, std::optional<std::string> bus_address = {});
  ~DbusNotifier() override;
  DbusNotifier(const DbusNotifier&) = delete;
  DbusNotifier& operator=(const DbusNotifier&) = delete;

  // Queues one notification; fails only when too many are waiting to be sent.
  Result<void> show(const std::string& summary, const std::string& body,
                    std::optional<common::Uuid> conversation) override;
  // Waits up to `limit` until every queued notification has been answered; the outcome of the last.
  Result<void> wait_sent(std::chrono::milliseconds limit);

 private:
  struct Worker;
  std::unique_ptr<Worker> worker_;
  std::thread thread_;
};

// The desktop service, with `repaint` asked for after a click.
std::shared_ptr<Notifier> default_notifier(std::function<void()> repaint = {});

// The body as the service shows it: its markup characters "&", "<" and ">" as entities.
std::string escape_notification_body(std::string_view text);

// What an invoked action of a notification does: "default" stores its conversation (when it
// has one) in the click slot and asks for a repaint; any other action is ignored.
void on_notification_action(std::optional<common::Uuid> conversation, const std::function<void()>& repaint,
                            std::string_view action);

// Shows it and prints "[notify]" with the error when that fails.
void notify_or_log(Notifier& notifier, const std::string& summary, const std::string& body,
                   std::optional<common::Uuid> conversation);

// The process-wide click slot: the last clicked notification's conversation.
void store_notification_click(common::Uuid conversation);
std::optional<common::Uuid> take_notification_click();

}  // namespace ravik::gui
