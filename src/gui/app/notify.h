#pragma once
// Desktop notifications behind a small interface, and the slot through which a clicked
// notification reaches the next frame.
#include <memory>
#include <optional>
#include <string>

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

// Writes each notification as one line on standard error; stands in until the desktop service
// is wired.
class LoggingNotifier final : public Notifier {
 public:
  Result<void> show(const std::string& summary, const std::string& body,
                    std::optional<common::Uuid> conversation) override;
};

std::shared_ptr<Notifier> default_notifier();

// Shows it and prints "[notify]" with the error when that fails.
void notify_or_log(Notifier& notifier, const std::string& summary, const std::string& body,
                   std::optional<common::Uuid> conversation);

// The process-wide click slot: the last clicked notification's conversation.
void store_notification_click(common::Uuid conversation);
std::optional<common::Uuid> take_notification_click();

}  // namespace ravik::gui
