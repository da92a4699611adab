#include "gui/backend/emit.h"

#include <iostream>

#include "common/text.h"
#include "core/net/error_advice.h"
#include "core/wire/http_error.h"
#include "core/wire/node_errors.h"
#include "i18n/i18n.h"

namespace ravik::backend {

void send_event(const EmitPair& emit, BackendEvent event) {
  (void)emit.events.send(std::move(event));
  if (emit.repaint) emit.repaint();
}

BackendEvent sign_in_error_event(const Error& error) {
  if (const wire::HttpError* http = wire::as_http_error(error); http != nullptr && wire::is_username_taken(*http)) {
    return event::SignInRejected{};
  }
  if (wire::is_account_key_changed(error)) return event::SignInFailed{std::string(i18n::tr("gui-account-key-changed"))};
  // The window says what failed and what to do; curl's words and a proxy's page go to the log.
  std::cerr << "[sign_in] вход не удался: " << common::escape_for_log(error.chain_text()) << '\n';
  return event::SignInFailed{net::advised_error_text(error)};
}

}  // namespace ravik::backend
