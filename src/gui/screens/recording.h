#pragma once
// The voice message being recorded: starting it from the microphone, feeding it every frame,
// its time limit, and ending it sent or thrown away. The recording bar that shows it.
#include <chrono>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "gui/state/chat_state.h"
#include "gui/backend/commands.h"

namespace ravik::gui {

inline constexpr std::size_t kShortestVoiceMessage = 24000;  // half a second at 48000 per second
inline constexpr std::chrono::milliseconds kLongestVoiceMessage{600'000};

// Appends the little-endian 16-bit samples of a chunk; an odd trailing byte is dropped.
void append_voice_chunk(std::vector<std::int16_t>& samples, std::span<const std::uint8_t> chunk);

// Opens the microphone for a voice message to `conversation`; a recording still running is
// dropped unsent. A microphone that cannot be opened leaves an error status and no recording.
void start_recording(ChatState& state, const Uuid& conversation);

// Once per frame: takes the waiting samples and, past the time limit, sends the message.
void feed_recording(ChatState& state, const Sender<backend::BackendCommand>& commands);

// Stops the recording and sends it (when `send` and it is long enough) or drops it.
void finish_recording(const Sender<backend::BackendCommand>& commands, ChatState& state, bool send);

// The minutes and the two-digit seconds of the elapsed time, as the bar shows them.
std::pair<std::string, std::string> recording_clock(std::chrono::steady_clock::duration elapsed);

// The row that stands in for the compose row while the open conversation records.
void render_chat_recording_bar(ChatState& state, const Sender<backend::BackendCommand>& commands);
// Its Send and Cancel buttons, of fixed sizes whatever the language.
void render_chat_recording_buttons(const Sender<backend::BackendCommand>& commands, ChatState& state);

}  // namespace ravik::gui
