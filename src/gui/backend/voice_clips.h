#pragma once
// Voice messages made ready to play off the window's thread: the stored file is read and decoded
// on the blocking pool, and the samples or the reason there are none are handed to the window
// through FilesState.
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/wire/file_ref.h"
#include "gui/backend/commands.h"
#include "gui/backend/files_state.h"
#include "gui/backend/loop.h"

namespace ravik::backend {

// The read and the decode, as run on the pool: the file's local copy in `files_dir`, refused
// past the longest clip before it is read.
VoiceClip decode_voice_clip(const std::filesystem::path& files_dir, const wire::FileRef& file);

// Marks the clip as being decoded and runs the decode as a task of its own, then asks for a
// repaint.
asio::awaitable<void> handle(LoopState& state, command::DecodeVoice c);

}  // namespace ravik::backend
