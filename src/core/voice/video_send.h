#pragma once
// Outgoing video of an SFU room: one encoder thread per source, fed through the source's
// one-slot frame queue. It encodes with VP8 at the current quality's rate and bitrate, forces
// key frames (the first frame, after a pause of over 2 s, after 2 x frame-rate packets without
// one, and at the next frame after a receiver asked for one), seals each frame while the call is encrypted with a sender id tagged for the
// source, and hands the samples to the writer task of the source's track.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "core/rtc/sfu.h"
#include "core/voice/bounded_queue.h"
#include "core/voice/sfu_media.h"
#include "core/voice/video_quality.h"
#include "core/voice/video_source.h"
#include "core/voice/vp8.h"
#include "crypto/sframe.h"

namespace ravik::voice {

// Low byte of the SFrame sender id of each video source.
inline constexpr std::uint8_t kCameraTag = 2;
inline constexpr std::uint8_t kScreenTag = 1;

using VideoClock = std::function<SteadyTime()>;

// What the encoder thread keeps between frames; the thread hands it every frame it takes.
class VideoEncoderState {
 public:
  // `effort` is the encoders' (the product's by default; a fixed speed gives the same stream
  // every time).
  VideoEncoderState(std::shared_ptr<rtc::KeyRing> key_ring, bool screen, Vp8Effort effort = {});

  // The samples of one frame taken at `now`, in order; none when the frame was lost to an
  // encoder, encoding or sealing failure.
  std::vector<VideoItem> take_frame(const I420Frame& frame, SteadyTime now);

  // Makes the next frame a key frame: a receiver that lost a packet decodes nothing until one
  // comes. Safe from any thread.
  void request_key_frame() { key_wanted_->store(true); }
  // The request above as a handler a track can keep past this state's life.
  std::function<void()> key_frame_handler() const {
    return [wanted = key_wanted_] { wanted->store(true); };
  }

  const crypto::SframeSender& sender() const { return sender_; }
  std::uint32_t keyframe_interval() const { return keyframe_interval_; }
  // The settings of the current encoder, none before the first one.
  std::optional<Vp8EncoderSettings> encoder_settings() const;

  // Replaces the sealing step (none: the call's own); tests make it fail with this.
  using Sealer = std::function<std::optional<Bytes>(Bytes)>;
  void set_sealer(Sealer sealer) { sealer_ = std::move(sealer); }

 private:
  std::optional<Bytes> seal(Bytes packet);

  std::shared_ptr<rtc::KeyRing> key_ring_;
  bool screen_;
  Vp8Effort effort_;
  crypto::SframeSender sender_;
  std::optional<Vp8Encoder> encoder_;
  Vp8EncoderSettings settings_;
  std::uint32_t width_limit_ = 0;
  std::int64_t encoded_ = 0;  // frames the current encoder took
  std::uint32_t keyframe_interval_ = 30;
  std::uint32_t since_key_ = 0;
  Sealer sealer_;
  std::optional<SteadyTime> previous_;
  std::shared_ptr<std::atomic<bool>> key_wanted_ = std::make_shared<std::atomic<bool>>(false);
};

// The encoder thread's loop: ends when the frame queue closes (the source let go of its sink)
// or the sample channel does (the writer task ended).
// `track`, when given, has its key-frame requests answered by this encoder.
void run_video_encoder(BoundedReceiver<I420Frame> frames, std::shared_ptr<rtc::KeyRing> key_ring,
                       Sender<VideoItem> samples, bool screen, VideoClock clock = {},
                       std::shared_ptr<rtc::SampleTrack> track = nullptr);

// The encoder thread of one source, joined when this goes. The thread ends once the source lets
// go of its sink (or the writer task ends), so clear the sink first. Its last act wakes the
// writer task, so this must go before the executor of that task does.
class VideoEncoderThread {
 public:
  explicit VideoEncoderThread(std::thread thread) : thread_(std::move(thread)) {}
  VideoEncoderThread(VideoEncoderThread&&) noexcept = default;
  VideoEncoderThread& operator=(VideoEncoderThread&& other) noexcept;
  ~VideoEncoderThread() { join(); }
  void join();

 private:
  std::thread thread_;
};

// Starts the encoder thread of `source`, connects the source to it and spawns the writer task
// of `track`. Fails only when no thread could be started; the call then goes on without it.
Result<VideoEncoderThread> start_outgoing_video(asio::any_io_executor executor, SfuSession& session,
                                  const std::shared_ptr<CameraShared>& source,
                                  std::shared_ptr<rtc::SampleTrack> track);

}  // namespace ravik::voice
