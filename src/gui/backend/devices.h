#pragma once
// The handlers of the devices section: the account's devices with the history requests around
// them, and disconnecting one of the other devices.
#include "gui/backend/loop.h"

namespace ravik::backend {

asio::awaitable<void> handle(LoopState& state, command::FetchDevices c);
asio::awaitable<void> handle(LoopState& state, command::DisconnectDevice c);

}  // namespace ravik::backend
