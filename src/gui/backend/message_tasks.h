#pragma once
// The message work that outlives its command: the link preview sent after a text, and a
// forward to one target conversation. Both hold their own session handle and event pair.
#include <cstdint>
#include <optional>
#include <string>

#include "common/uuid.h"
#include "core/net/preview_fetch.h"
#include "core/session/session.h"
#include "gui/backend/emit.h"

namespace ravik::backend {

// Fetches the preview of the text's first link and sends it as the preview message of
// `message_id`, then tells the interface. Local and private addresses are reached only when
// RAVIK_PREVIEW_ALLOW_LOCAL is exactly "1". Every failure ends it without a trace.
asio::awaitable<void> link_preview_task(session::SessionPtr session, EmitPair out, common::Uuid conversation_id,
                                        std::int64_t message_id, std::string text,
                                        net::PreviewFetchOptions options = {});

struct ForwardRequest {
  common::Uuid target_conversation_id;
  common::Uuid own_user_id;
  std::string sender_name;  // as the interface showed it; may be empty
  std::string body;         // as stored
  common::Uuid source_conversation_id;
  std::optional<common::Uuid> sender_id;
};

// Sends the body to the target as a forward naming its author; an attachment goes again as a
// new blob under a new key, from the local copy, which is kept under the new blob id too.
// Reports through sent_callback.
asio::awaitable<void> forward_task(session::SessionPtr session, EmitPair out, ForwardRequest request);

}  // namespace ravik::backend
