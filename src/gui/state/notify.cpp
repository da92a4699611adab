/*
 * Keeps at most one unread notification click behind a mutex and prints notifications to standard
 * error. A new click replaces an unread one, and taking it empties the slot.
 */
#include "gui/state/notify.h"

#include <mutex>

#include <fmt/core.h>

#include "common/text.h"

namespace ravik::gui {

namespace {
std::mutex g_click_mu;
std::optional<common::Uuid> g_click;
}  // namespace

Result<void> LoggingNotifier::show(const std::string& summary, const std::string& body,
                                   std::optional<common::Uuid> conversation) {
  fmt::print(stderr, "[notify] {}: {}{}\n", common::escape_for_log(summary), common::escape_for_log(body),
             conversation ? " (" + conversation->to_string() + ")" : std::string());
  return {};
}

void notify_or_log(Notifier& notifier, const std::string& summary, const std::string& body,
                   std::optional<common::Uuid> conversation) {
  auto shown = notifier.show(summary, body, conversation);
  // The failure ends here: callers get no result and cannot tell that nothing was shown.
  if (!shown) fmt::print(stderr, "[notify] уведомление не показано: {}\n", shown.error().text());
}

void store_notification_click(common::Uuid conversation) {
  std::lock_guard lock(g_click_mu);
  g_click = conversation;
}

// Reading and clearing happen under one lock, so two callers cannot receive the same click.
std::optional<common::Uuid> take_notification_click() {
  std::lock_guard lock(g_click_mu);
  return std::exchange(g_click, std::nullopt);
}

}  // namespace ravik::gui
