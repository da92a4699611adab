/*
 * Turns a stored voice message into samples ready to play. The handler stores a default clip under
 * the command's key and spawns a task; the task has the blocking pool read and decode the file,
 * then stores the outcome under the same key and asks for a repaint. Failures travel the same way,
 * as a clip that carries an error text.
 */
#include "gui/backend/voice_clips.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <fstream>
#include <system_error>
#include <utility>

#include "base/executor.h"
#include "core/voice/voice_message.h"
#include "core/wire/local_copy.h"
#include "i18n/i18n.h"

namespace ravik::backend {

namespace voice_clips_detail {

VoiceClip failed_clip(std::string error) { return VoiceClip{VoiceClip::Kind::kFailed, nullptr, std::move(error)}; }

asio::awaitable<void> decode_task(asio::any_io_executor pool, std::string key, std::filesystem::path dir,
                                  wire::FileRef file) {
  // The directory and the file reference are moved into the closure, because the handler returns
  // right after the spawn and its command may be gone while the pool still works.
  auto decoding = run_blocking(std::move(pool), [dir = std::move(dir), file = std::move(file)] {
    try {
      return decode_voice_clip(dir, file);
    } catch (const std::exception& e) {
      // Turned into a clip here, the exception does not end the task before it has replaced the
      // pending entry.
      return failed_clip(e.what());
    }
  });
  VoiceClip clip = co_await std::move(decoding);
  files_state().set_voice_clip(key, std::move(clip));
  files_state().repaint_ui();
}

}  // namespace voice_clips_detail

VoiceClip decode_voice_clip(const std::filesystem::path& files_dir, const wire::FileRef& file) {
  using voice_clips_detail::failed_clip;
  const auto stored = wire::local_file_path(files_dir, file);
  if (!stored) return failed_clip(std::string(i18n::tr("gui-app-start-voice-playback-1")));
  std::error_code ec;
  // With the error code a missing file gives a failed clip with the system's message instead of an
  // exception.
  const std::uintmax_t size = std::filesystem::file_size(*stored, ec);
  if (ec) return failed_clip(ec.message());
  // Opus at any rate this client plays stays far below a byte per sample, so the longest clip
  // bounds the file before a byte is read.
  if (size > voice::kMaxVoiceSamples) return failed_clip(std::string(i18n::tr("gui-voice-file-too-large")));
  std::ifstream in(*stored, std::ios::binary);
  if (!in) return failed_clip(std::string(i18n::tr("gui-voice-file-read-failed")));
  Bytes bytes(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A file that shrank after its size was taken gives fewer bytes and fails here rather than being
  // decoded in part.
  if (in.gcount() != static_cast<std::streamsize>(bytes.size())) {
    return failed_clip(std::string(i18n::tr("gui-voice-file-read-failed")));
  }
  auto samples = voice::decode_voice(bytes);
  if (!samples) return failed_clip(samples.error().text());
  return VoiceClip{VoiceClip::Kind::kReady, std::make_shared<const std::vector<std::int16_t>>(std::move(*samples)), {}};
}

asio::awaitable<void> handle(LoopState& state, command::DecodeVoice c) {
  FilesState& files = files_state();
  std::optional<std::filesystem::path> dir = files.files_dir();
  // Set before the task is spawned, so this pending entry cannot overwrite a finished clip.
  files.set_voice_clip(c.key, VoiceClip{});
  if (!dir) {
    files.set_voice_clip(c.key, voice_clips_detail::failed_clip(std::string(i18n::tr("gui-app-start-voice-playback-1"))));
    files.repaint_ui();
    co_return;
  }
  asio::co_spawn(state.context.tasks,
                 voice_clips_detail::decode_task(state.context.blocking, std::move(c.key), std::move(*dir),
                                                 std::move(c.file)),
                 asio::detached);
  co_return;
}

}  // namespace ravik::backend
