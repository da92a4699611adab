/*
 * Turns the raw pictures of one source into VP8 samples on a thread of their own.
 * start_outgoing_video makes a frame queue and a sample channel, starts run_video_encoder between
 * them, and only then connects the source and spawns the writer task. The loop passes each frame
 * to a VideoEncoderState on its own stack; what other threads share with that state is the atomic
 * key-frame flag, which the track's handler holds by shared pointer.
 */
#include "core/voice/video_send.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

namespace ravik::voice {
namespace {

using namespace std::chrono_literals;

void log_error(const char* prefix, const Error& error) {
  std::fprintf(stderr, "%s%s\n", prefix, error.chain_text().c_str());
}

}  // namespace

VideoEncoderState::VideoEncoderState(std::shared_ptr<rtc::KeyRing> key_ring, bool screen, Vp8Effort effort)
    : key_ring_(std::move(key_ring)),
      screen_(screen),
      effort_(effort),
      sender_(crypto::new_sframe_sender_tagged(screen ? kScreenTag : kCameraTag)) {}

std::optional<Vp8EncoderSettings> VideoEncoderState::encoder_settings() const {
  if (!encoder_) return std::nullopt;
  return settings_;
}

// A set sealer takes precedence, even without a key ring. A null ring means packets pass
// unchanged; a failed sealing gives nothing, and take_frame then drops the packet.
std::optional<Bytes> VideoEncoderState::seal(Bytes packet) {
  if (sealer_) return sealer_(std::move(packet));
  if (!key_ring_) return packet;
  auto sealed = seal_with_ring(*key_ring_, sender_, packet);
  if (!sealed) {
    log_error("[camera] кадр не зашифрован: ", sealed.error());
    return std::nullopt;
  }
  return std::move(*sealed);
}

std::vector<VideoItem> VideoEncoderState::take_frame(const I420Frame& frame, SteadyTime now) {
  bool force_key = false;
  // The first frame has no predecessor to measure, so it gets a nominal length. Later ones carry
  // the time since the frame before, clamped to 0 to 500 ms: after a 3 s pause comes a key frame
  // lasting 500 ms.
  std::chrono::microseconds duration = 66ms;
  if (!previous_) {
    force_key = true;
  } else {
    const auto elapsed = std::max(now - *previous_, SteadyTime::duration::zero());
    force_key = elapsed > 2s;
    duration = std::chrono::duration_cast<std::chrono::microseconds>(std::min<SteadyTime::duration>(elapsed, 500ms));
  }
  // Recorded before any step can fail, so a lost frame's time is not added to the next one's
  // duration.
  previous_ = now;

  const VideoPreset preset = video_preset(video_quality(), screen_);
  const Vp8EncoderSettings wanted{static_cast<std::uint32_t>(frame.width), static_cast<std::uint32_t>(frame.height),
                                  preset.fps, preset.bitrate, effort_};
  // A new quality or picture size rebuilds the encoder. If creation fails, the old encoder and
  // settings stay, so a next frame that still differs tries again.
  const bool same = encoder_ && settings_.width == wanted.width && settings_.height == wanted.height &&
                    width_limit_ == preset.width_limit && settings_.fps == wanted.fps &&
                    settings_.bitrate == wanted.bitrate;
  if (!same) {
    keyframe_interval_ = 2 * preset.fps;
    auto made = Vp8Encoder::create(wanted);
    if (!made) {
      log_error("[camera] кодировщик не создан: ", made.error());
      return {};
    }
    encoder_.emplace(std::move(*made));
    settings_ = wanted;
    width_limit_ = preset.width_limit;
    encoded_ = 0;
  }

  // Read at every frame, so a request made meanwhile is answered by the next one.
  const bool asked = key_wanted_->exchange(false);
  // since_key_ counts packets after the last key one, sealed or not: at 30 fps the interval is 60,
  // so the frame after 60 delta packets is forced.
  force_key = force_key || asked || since_key_ >= keyframe_interval_;
  auto packets = encoder_->encode(frame, encoded_, force_key);
  if (!packets) {
    log_error("[camera] кадр не закодирован: ", packets.error());
    return {};
  }
  ++encoded_;
  std::vector<VideoItem> out;
  for (auto& packet : *packets) {
    since_key_ = packet.key ? 0 : since_key_ + 1;
    // While the call is encrypted nothing leaves unsealed: a packet that cannot be sealed is lost
    // alone, as one lost on the way would be.
    auto bytes = seal(std::move(packet.data));
    if (!bytes) continue;
    out.push_back({std::move(*bytes), duration});
  }
  return out;
}

void run_video_encoder(BoundedReceiver<I420Frame> frames, std::shared_ptr<rtc::KeyRing> key_ring,
                       Sender<VideoItem> samples, bool screen, VideoClock clock,
                       std::shared_ptr<rtc::SampleTrack> track) {
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  VideoEncoderState state(std::move(key_ring), screen);
  if (track) track->set_key_frame_handler(state.key_frame_handler());
  for (;;) {
    auto frame = frames.recv();
    if (!frame) return;
    for (auto& item : state.take_frame(*frame, clock())) {
      if (!samples.send(std::move(item))) return;
    }
  }
}

VideoEncoderThread& VideoEncoderThread::operator=(VideoEncoderThread&& other) noexcept {
  // Assigning over a joinable std::thread terminates the process, so the old one is joined first;
  // that blocks until its loop has ended.
  if (this != &other) {
    join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void VideoEncoderThread::join() {
  if (thread_.joinable()) thread_.join();
}

Result<VideoEncoderThread> start_outgoing_video(asio::any_io_executor executor, SfuSession& session,
                                                const std::shared_ptr<CameraShared>& source,
                                                std::shared_ptr<rtc::SampleTrack> track) {
  auto [frame_tx, frame_rx] = make_bounded_queue<I420Frame>(1);
  auto [sample_tx, sample_rx] = make_channel<VideoItem>();
  std::shared_ptr<rtc::KeyRing> key_ring = session.shared->key_ring;
  const bool screen = is_screen_source(source);
  std::thread thread;
  try {
    // Started before the sink is connected, so a failure leaves the source as it was. `track` is
    // copied because the writer task needs it too; the empty clock selects the steady clock.
    thread = std::thread(run_video_encoder, std::move(frame_rx), std::move(key_ring), std::move(sample_tx), screen,
                         VideoClock{}, track);
  } catch (const std::exception& e) {
    return fail(std::string("no video encoder thread: ") + e.what());
  }
  connect_video_sink(source, std::move(frame_tx));
  asio::co_spawn(executor, sfu_video_send_task(std::move(sample_rx), std::move(track)), asio::detached);
  return VideoEncoderThread(std::move(thread));
}

}  // namespace ravik::voice
