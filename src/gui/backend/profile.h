#pragma once
// The handlers of the account's own settings and the small per-conversation state that the node
// keeps in the clear: display names, pins, typing and presence, notification levels,
// do-not-disturb and the block list.
#include <map>
#include <string>
#include <vector>

#include "core/wire/small_replies.h"
#include "gui/backend/loop.h"

namespace ravik::backend {

asio::awaitable<void> handle(LoopState& state, command::SetDisplayName c);
asio::awaitable<void> handle(LoopState& state, command::FetchDisplayNames c);
asio::awaitable<void> handle(LoopState& state, command::FetchPinnedMessage c);
asio::awaitable<void> handle(LoopState& state, command::LoadEarlierMessages c);
asio::awaitable<void> handle(LoopState& state, command::PinMessage c);
asio::awaitable<void> handle(LoopState& state, command::UnpinMessage c);
asio::awaitable<void> handle(LoopState& state, command::SendTyping c);
asio::awaitable<void> handle(LoopState& state, command::FetchTyping c);
asio::awaitable<void> handle(LoopState& state, command::SetNotificationLevel c);
asio::awaitable<void> handle(LoopState& state, command::SetDoNotDisturb c);
asio::awaitable<void> handle(LoopState& state, command::FetchBlockedUsers c);
asio::awaitable<void> handle(LoopState& state, command::BlockUser c);
asio::awaitable<void> handle(LoopState& state, command::UnblockUser c);

// The user names that a display-names request asks about: every piece of every label, split at
// ", " and taken as it is, sorted byte-wise, each once.
std::vector<std::string> display_label_names(const std::vector<std::string>& labels);
// The label with the display names in place of the user names that have one: pieces trimmed,
// empty ones left out, joined again with ", ".
std::string rebuilt_label(const std::string& label, const wire::DisplayNames& names);

}  // namespace ravik::backend
