#pragma once
// The loop's handling of a batch of newly fetched messages of one conversation, and the pieces
// of it that the replay of stored history shares.
#include <cstdint>
#include <vector>

#include "common/link_preview.h"
#include "gui/backend/bodies.h"
#include "gui/backend/loop.h"

namespace ravik::backend {

// Turns the batch into the interface's events and keeps the call bookkeeping up to date; never
// fails, and no step stops the others.
asio::awaitable<void> handle_fetched_messages(LoopState& state, wake::FetchedMessages batch);

// The stored creation times of those of `ids` that have one, as MessageTimes; nothing when none
// has, or when the store cannot say.
asio::awaitable<void> send_message_times(session::SessionPtr session, std::vector<std::int64_t> ids,
                                         const EmitPair& out, common::Uuid conversation_id);

struct CallModeItem {
  Uuid sender_id;
  std::int64_t message_id = 0;
  bool encrypted = true;
};
struct LinkPreviewItem {
  Uuid sender_id;
  std::int64_t message_id = 0;  // the message whose link it shows, not the preview's own
  common::Preview preview;
};

std::vector<CallModeItem> collect_call_mode_notes(const std::vector<session::FetchedMessage>& messages);
std::vector<LinkPreviewItem> collect_link_previews(const std::vector<session::FetchedMessage>& messages);
// Starts the downloads of the attachments among the displayed messages.
void start_attachment_downloads(const asio::any_io_executor& tasks, const session::SessionPtr& session,
                                const std::vector<ChatMessage>& messages);
// The per-message events after the messages themselves: authors, reactions, edits, previews,
// deletions and reply links, in that order.
void emit_message_details(const EmitPair& out, const Uuid& conversation_id, const FetchedBatchParts& parts,
                          const std::vector<LinkPreviewItem>& previews);

}  // namespace ravik::backend
