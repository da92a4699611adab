#pragma once
// Outgoing files and their commands: a chosen file, a photo, a pasted image or a recorded voice
// message becomes an upload that runs on its own task and mirrors its progress into FilesState;
// attachment downloads run the same way, at most two at a time.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "base/bytes.h"
#include "common/uuid.h"
#include "core/session/session.h"
#include "core/wire/file_ref.h"
#include "gui/backend/loop.h"
#include "gui/backend/sent_callback.h"

namespace ravik::backend {

// A file on disk, or bytes prepared in memory.
using SendSource = std::variant<std::filesystem::path, Bytes>;

// Lists the send in FilesState under a new transfer id, which it returns, and starts the upload
// task on `tasks`: it sends the file message and reports through sent_callback (nothing when the
// send was cancelled).
common::Uuid record_sent_file(asio::any_io_executor tasks, session::SessionPtr session, common::Uuid conversation_id,
                              SendSource source, std::string name, std::string mime,
                              std::optional<Bytes> thumbnail, SentContext context);

// The download of one attachment, reported into FilesState only; ensure_file_downloaded starts it
// after marking the blob as downloading.
asio::awaitable<void> download_task(session::SessionPtr session, wire::FileRef file);

// The MIME type of a path's extension (ASCII letters in any case); "application/octet-stream"
// for any other extension or none.
std::string_view mime_for_path(const std::filesystem::path& path);
// The path's last component as text, invalid UTF-8 replaced; `fallback` without one.
std::string file_name_or_default(const std::filesystem::path& path, std::string_view fallback);

asio::awaitable<void> handle(LoopState& state, command::SendPhoto c);
asio::awaitable<void> handle(LoopState& state, command::SendPastedImage c);
asio::awaitable<void> handle(LoopState& state, command::SendFile c);
asio::awaitable<void> handle(LoopState& state, command::SendVoiceMessage c);
asio::awaitable<void> handle(LoopState& state, command::CancelTransfer c);
asio::awaitable<void> handle(LoopState& state, command::DownloadFile c);

}  // namespace ravik::backend
