#pragma once
// The attachment work that message handling starts: the download of a received file, and the
// removal of the files of deleted messages.
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/async.h"
#include "core/session/session.h"
#include "core/wire/file_ref.h"
#include "gui/backend/bodies.h"

namespace ravik::backend {

// Starts the download of the attachment unless it is stored locally or already on its way.
void ensure_file_downloaded(asio::any_io_executor tasks, session::SessionPtr session, wire::FileRef file);

// For each deleted message found among the conversation's stored messages with the same id and
// sender whose body carries a file: the own account's blob is deleted on the node first (gone
// already counts as done; any other failure keeps the local copy), then the local copy goes.
// Failures are silent.
asio::awaitable<void> remove_deleted_attachments(session::SessionPtr session, common::Uuid conversation_id,
                                                 std::vector<DeletionItem> deletions);

// The attachment a display text carries, the own-message prefix dropped first.
std::optional<wire::FileRef> displayed_file_ref(std::string_view display_text);

}  // namespace ravik::backend
