// Dispatch of every command to its handler. A command whose handler this version does not have
// is logged and, while signed in, answered with an error text that names it: never dropped
// without a word and never reported as done.
#include <iostream>
#include <string>
#include <utility>
#include <variant>

#include "gui/backend/account.h"
#include "gui/backend/admin_panel.h"
#include "gui/backend/call_commands.h"
#include "gui/backend/devices.h"
#include "gui/backend/files.h"
#include "gui/backend/history_transfer.h"
#include "gui/backend/images.h"
#include "gui/backend/loop.h"
#include "gui/backend/membership.h"
#include "gui/backend/messages.h"
#include "gui/backend/moderation.h"
#include "gui/backend/profile.h"
#include "gui/backend/room.h"
#include "i18n/i18n.h"

namespace ravik::backend {

namespace {

template <class C>
concept Handled = requires(LoopState& state, C c) { handle(state, std::move(c)); };

asio::awaitable<void> unavailable(LoopState& state, std::size_t index) {
  const std::string_view name = kCommandNames[index];
  std::cerr << "[backend] команда " << name << " пока не обслуживается\n";
  if (!state.session) co_return;
  emit(state.emit, event::ErrorText{i18n::format_message(i18n::current_language(), "gui-backend-command-unavailable",
                                                         {{"command", std::string(name)}})});
}

}  // namespace

asio::awaitable<void> handle_command(LoopState& state, BackendCommand command) {
  const std::size_t index = command.index();
  auto start = [&state, index](auto&& c) -> asio::awaitable<void> {
    using C = std::decay_t<decltype(c)>;
    if constexpr (Handled<C>) {
      return handle(state, std::move(c));
    } else {
      return unavailable(state, index);
    }
  };
  auto handling = std::visit(start, std::move(command));
  co_await std::move(handling);
}

}  // namespace ravik::backend
