#pragma once
// Filling the interface after sign-in from what is already known: the stored history of each
// conversation, sent with the per-message events of live messages but without anything that
// alerts the user, and the node's list of conversations whose calls are unencrypted.
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/session/session.h"
#include "gui/backend/emit.h"
#include "gui/backend/events.h"

namespace ravik::backend {

// Asks the node nothing; a conversation whose history cannot be read is skipped after a console
// line. Downloads of attachments not yet stored start on `tasks`.
asio::awaitable<void> replay_history(const std::vector<ConversationEntry>& conversations,
                                     session::SessionPtr session, const EmitPair& out, asio::any_io_executor tasks);

// VoiceUnencryptedConversations; silent on failure.
asio::awaitable<void> fetch_voice_unencrypted(session::SessionPtr session, const EmitPair& out);

}  // namespace ravik::backend
