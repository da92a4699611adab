#pragma once
// The handlers of the commands that open an account or act on it as a whole: the three
// sign-ins, the node description, key-package upkeep, pending invites, the user check, the
// safety number, the password change and the account's deletion.
#include "gui/backend/loop.h"

namespace ravik::backend {

// The state is the loop's own and outlives each await of these handlers.
asio::awaitable<void> handle(LoopState& state, command::SignIn c);
asio::awaitable<void> handle(LoopState& state, command::CreateAccount c);
asio::awaitable<void> handle(LoopState& state, command::SignInWithSecret c);
asio::awaitable<void> handle(LoopState& state, command::FetchNodeInfo c);
asio::awaitable<void> handle(LoopState& state, command::RefreshKeyPackages c);
asio::awaitable<void> handle(LoopState& state, command::AcceptPendingInvites c);
asio::awaitable<void> handle(LoopState& state, command::CheckUserExists c);
asio::awaitable<void> handle(LoopState& state, command::RequestSafetyNumber c);
asio::awaitable<void> handle(LoopState& state, command::ChangePassword c);
asio::awaitable<void> handle(LoopState& state, command::DeleteAccount c);

// Five fresh key packages in a row; the first failure ends it and is returned.
AsyncResult<void> refresh_key_packages(session::SessionPtr session);

}  // namespace ravik::backend
