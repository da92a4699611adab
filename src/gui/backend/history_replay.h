#pragma once
// Filling the interface after sign-in from what is already known: the stored history of each
// conversation, sent with the per-message events of live messages but without anything that
// alerts the user, and the node's list of conversations whose calls are unencrypted.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/session/session.h"
#include "gui/backend/emit.h"
#include "gui/backend/events.h"

namespace ravik::backend {

// Rows of the stored history read per conversation and per earlier page: what the chat view
// shows at first. Reading only these keeps the cost of opening a conversation independent of
// how long its history is.
inline constexpr std::size_t kHistoryPageRows = 200;

// Asks the node nothing; a conversation whose history cannot be read is skipped after a console
// line. Each conversation's newest page is sent. Downloads of attachments not yet stored start
// on `tasks`.
asio::awaitable<void> replay_history(const std::vector<ConversationEntry>& conversations,
                                     session::SessionPtr session, const EmitPair& out, asio::any_io_executor tasks);

// The page of `conversation_id` before `before_id`, sent as the replay sends a page.
asio::awaitable<void> replay_earlier_history(Uuid conversation_id, std::int64_t before_id,
                                             session::SessionPtr session, const EmitPair& out,
                                             asio::any_io_executor tasks);

// VoiceUnencryptedConversations; silent on failure.
asio::awaitable<void> fetch_voice_unencrypted(session::SessionPtr session, const EmitPair& out);

}  // namespace ravik::backend
