// Dispatch of every command to its handler; a command without one does not compile.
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
  auto handling = std::visit(start, std::move(command));
  co_await std::move(handling);
}

}  // namespace ravik::backend
