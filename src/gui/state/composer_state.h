#pragma once
// What the composer keeps between frames beyond its text: the voice message being recorded and
// the services it reaches outside the window through (clock, microphone, file dialogs), which
// tests replace.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "common/uuid.h"
#include "core/voice/audio_stream.h"
#include "gui/state/platform.h"

namespace ravik::gui {

// A voice message being recorded from the microphone, held whole in memory until it is sent.
struct VoiceRecording {
  std::unique_ptr<voice::AudioCapture> capture;  // dropping it ends the microphone stream
  std::vector<std::int16_t> samples;             // mono, 48000 per second
  std::chrono::steady_clock::time_point started;
  std::optional<Receiver<voice::PcmFrame>> chunks;  // little-endian 16-bit samples
  common::Uuid conversation;                       // where the message goes, whatever is open later
};

// A file chosen in an open-file dialog, handed back to the interface thread.
struct ChosenFile {
  std::string path;
  common::Uuid conversation;
  bool photo = false;
};

struct ComposerServices {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<Result<voice::AudioCapture>()> start_capture = [] { return voice::start_capture(); };
  // Absent: the dialog program is used.
  std::shared_ptr<FileDialogs> dialogs;
  // The dialogs answer on their own thread; the composer takes the answers each frame.
  std::shared_ptr<std::pair<Sender<ChosenFile>, Receiver<ChosenFile>>> chosen =
      std::make_shared<std::pair<Sender<ChosenFile>, Receiver<ChosenFile>>>(make_channel<ChosenFile>());
};

}  // namespace ravik::gui
