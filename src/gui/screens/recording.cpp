/*
 * Carries a voice message from the microphone to the backend. start_recording opens the device and
 * puts the capture, its chunk channel, the start time and the conversation into the chat state.
 * feed_recording moves waiting chunks into the samples, and finish_recording closes the device,
 * empties the channel a last time and sends or drops the result. The time limit and both buttons
 * of the bar end in that same function.
 */
#include "gui/screens/recording.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/core.h>
#include <imgui.h>

#include "gui/widgets/widgets.h"
#include "gui/widgets/paint.h"
#include "i18n/i18n.h"

namespace ravik::gui {

namespace {

namespace cmd = backend::command;

// Drains the channel without blocking: try_recv yields nothing once no chunk waits, which ends the
// loop.
void take_waiting_chunks(VoiceRecording& r) {
  if (!r.chunks) return;
  while (auto chunk = r.chunks->try_recv()) append_voice_chunk(r.samples, *chunk);
}

}  // namespace

void append_voice_chunk(std::vector<std::int16_t>& samples, std::span<const std::uint8_t> chunk) {
  // Testing i + 1 instead of size - 1 keeps an empty chunk from wrapping around. The bytes 0x34
  // 0x12 become 0x1234, and 0xFF 0xFF becomes -1, whatever the byte order of the machine.
  for (std::size_t i = 0; i + 1 < chunk.size(); i += 2) {
    samples.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(chunk[i]) |
                                                static_cast<std::uint16_t>(chunk[i + 1] << 8U)));
  }
}

void start_recording(ChatState& s, const Uuid& conversation) {
  // A voice message playing on would be heard in the new recording.
  s.voice_playback.reset();
  s.voice_loading.reset();
  auto capture = s.composer.start_capture();
  if (!capture) {
    set_status(s, {"gui-app-render-chat-48", {{"e", capture.error().text()}}}, true);
    return;
  }
  VoiceRecording r;
  r.capture = std::make_unique<voice::AudioCapture>(std::move(*capture));
  r.chunks = r.capture->take_frames();
  r.started = s.composer.now();
  // Kept with the recording, so the message goes to where it was begun even if another
  // conversation is opened meanwhile.
  r.conversation = conversation;
  s.recording = std::move(r);  // a recording of another conversation ends here, unsent
}

void feed_recording(ChatState& s, const Sender<backend::BackendCommand>& commands) {
  if (!s.recording) return;
  take_waiting_chunks(*s.recording);
  s.repaint_soon = true;  // the clock on the bar moves and the chunks keep coming without input
  // Exactly 600 seconds still records; the first call beyond that sends. s.recording is empty
  // afterwards.
  if (s.composer.now() - s.recording->started > kLongestVoiceMessage) finish_recording(commands, s, true);
}

void finish_recording(const Sender<backend::BackendCommand>& commands, ChatState& s, bool send) {
  if (!s.recording) return;
  VoiceRecording r = std::move(*s.recording);
  // Moving from an optional leaves it engaged, so it has to be cleared for the state to show no
  // recording.
  s.recording.reset();
  r.capture.reset();  // returns once the device is closed: nothing more arrives after this
  take_waiting_chunks(r);
  if (!send) return;
  // Measured after the last chunks are in: 24000 samples are sent, 23999 only give the status
  // message.
  if (r.samples.size() >= kShortestVoiceMessage) {
    (void)commands.send(cmd::SendVoiceMessage{std::move(r.samples), r.conversation});
  } else {
    set_status(s, {"gui-app-finish-recording-1", {}}, true);
  }
}

// 125 seconds give "2" and "05". Minutes do not roll over into hours, so 3725 seconds give "62"
// and "05"; a negative time shows as zero.
std::pair<std::string, std::string> recording_clock(std::chrono::steady_clock::duration elapsed) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  std::uint64_t s = secs < 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(secs),
                                                          std::numeric_limits<std::uint32_t>::max());
  return {fmt::format("{}", s / 60), fmt::format("{:02}", s % 60)};
}

void render_chat_recording_bar(ChatState& s, const Sender<backend::BackendCommand>& commands) {
  if (!s.recording) return;
  auto elapsed = s.composer.now() - s.recording->started;
  float t = std::chrono::duration<float>(elapsed).count();
  // The dot pulses between 60 % and 100 % of its colour.
  float pulse = std::abs(std::sin(3.0F * t)) * 0.4F + 0.6F;
  // Scales alpha as well as the colours. Adding a half rounds before the cast cuts off: at 60 %
  // the 106 becomes 63.6, then 64.1, then 64.
  auto channel = [&](int v) {
    return static_cast<std::uint8_t>(std::clamp(static_cast<float>(v) * pulse + 0.5F, 0.0F, 255.0F));
  };
  ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(14, 30));
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(at.x + 7, at.y + 15), 6.0F,
                                              IM_COL32(channel(255), channel(106), channel(97), channel(224)));
  ImGui::SameLine();
  auto [minutes, seconds] = recording_clock(elapsed);
  ImGui::AlignTextToFramePadding();
  label(screen_text("gui-app-render-chat-40", {{"secs", minutes}, {"secs2", seconds}}));
  ImGui::SameLine();
  // The widths must match those in render_chat_recording_buttons. In a row too narrow for them the
  // maximum below leaves the buttons right after the clock.
  float buttons = 100.0F + 80.0F + ImGui::GetStyle().ItemSpacing.x;
  float right = ImGui::GetCursorPosX() + std::max(0.0F, ImGui::GetContentRegionAvail().x - buttons);
  ImGui::SetCursorPosX(right);
  render_chat_recording_buttons(commands, s);
  s.repaint_soon = true;
}

void render_chat_recording_buttons(const Sender<backend::BackendCommand>& commands, ChatState& s) {
  std::string send = std::string(tr("gui-app-render-chat-41")) + "##recording_send";
  std::string cancel = std::string(tr("gui-app-render-chat-33")) + "##recording_cancel";
  bool sent = with_hot_text(to_toolkit(send), [&] { return ImGui::Button(to_toolkit(send).c_str(), ImVec2(100, 30)); });
  describe_last_item(WidgetRole::Button, tr("gui-app-render-chat-41"));
  ImGui::SameLine();
  bool cancelled = with_hot_text(to_toolkit(cancel), [&] { return ImGui::Button(to_toolkit(cancel).c_str(), ImVec2(80, 30)); });
  describe_last_item(WidgetRole::Button, tr("gui-app-render-chat-33"));
  // Handled after both buttons are drawn, so the row stays whole in the frame of the click.
  if (sent) finish_recording(commands, s, true);
  if (cancelled) finish_recording(commands, s, false);
}

}  // namespace ravik::gui
