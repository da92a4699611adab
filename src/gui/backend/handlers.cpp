// Dispatch of every command to its handler; a command without one does not compile.
#include <exception>
#include <iostream>
#include <string>
#include <utility>
#include <variant>

#include "common/text.h"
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
#include "gui/backend/pictures.h"
#include "gui/backend/profile.h"
#include "gui/backend/room.h"
#include "gui/backend/voice_clips.h"
#include "gui/backend/report.h"
#include "i18n/i18n.h"

namespace ravik::backend {

namespace {

template <class C>
concept Handled = requires(LoopState& state, C c) { handle(state, std::move(c)); };

}  // namespace

asio::awaitable<void> handle_command(LoopState& state, BackendCommand command) {
  auto start = [&state](auto&& c) -> asio::awaitable<void> {
    using C = std::decay_t<decltype(c)>;
    static_assert(Handled<C>, "every backend command has its handler");
    return handle(state, std::move(c));
  };
  // A handler's fault ends that command only: the loop, and every command after it, go on.
  std::string fault;
  try {
    auto handling = std::visit(start, std::move(command));
    co_await std::move(handling);
    co_return;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "?";
  }
  std::cerr << "[backend] команда прервана исключением: " << common::escape_for_log(fault) << "\n";
  emit(state.emit, error_status("gui-backend-handle-command-1", {{"e", fault}}));
}

}  // namespace ravik::backend
