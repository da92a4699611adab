#pragma once
// The media of one SFU session: the audio send task (capture, Opus, SFrame, the local track),
// one receive task per remote audio track (open, decode, levels, into the mixer), the 20 ms
// mixer tick into playback and the video send task, plus the operations the room task uses on
// the session (its switches, the key ring, the levels and who was heard lately).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/async.h"
#include "base/bytes.h"
#include "base/channel.h"
#include "base/timeout.h"
#include "core/rtc/sfu.h"
#include "core/voice/audio_stream.h"
#include "core/voice/mixer.h"
#include "core/voice/opus_codec.h"
#include "core/voice/video_receive.h"
#include "crypto/sframe.h"

namespace ravik::voice {

using SteadyTime = std::chrono::steady_clock::time_point;
using Flag = std::shared_ptr<std::atomic<bool>>;

// Receive-side stores of one SFU session, shared by its media tasks and the room task. Each
// has its own short lock; none is held across a wait or together with another.
struct SfuMediaShared {
  RoomLevels levels;
  MixerInput mixer;
  PoisonMutex last_heard_mutex{"last_heard mutex"};
  UserMap<SteadyTime> last_heard;  // guarded by last_heard_mutex
  std::shared_ptr<rtc::KeyRing> key_ring;  // present exactly when the call is encrypted
  std::shared_ptr<VideoFrames> video = std::make_shared<VideoFrames>();
};

// One joined SFU connection and the switches its media obey.
struct SfuSession {
  rtc::SfuConnection connection;
  std::shared_ptr<SfuMediaShared> shared;
  Flag muted = std::make_shared<std::atomic<bool>>(false);
  Flag deafened = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PeerGains> gains = std::make_shared<PeerGains>();
};

SfuSession new_sfu_session(rtc::SfuConnection connection);

// Make the session follow the room's own switches (before the media start).
void attach_mic_flag(SfuSession& session, Flag muted);
void attach_sound_and_gains(SfuSession& session, Flag deafened, std::shared_ptr<PeerGains> gains);

// Where the audio comes from and goes to; tests replace the devices and the mixer period.
struct MediaDevices {
  std::function<Result<AudioCapture>()> capture;                       // default: start_capture()
  std::function<Result<AudioPlayback>(Receiver<PcmFrame>)> playback;  // default: start_playback()
  Duration mixer_period = std::chrono::milliseconds(20);
};

// The running media of a session. Dropping it stops capture and playback, and with them the
// send task, the mixer tick and the routing of new remote tracks.
struct RunningMedia {
  std::optional<AudioCapture> capture;
  std::optional<AudioPlayback> playback;
  std::optional<Sender<bool>> alive;  // its close tells the tasks to stop
};

// A call's audio devices, opened in order (capture, playback, the Opus encoder), with the capture's
// frames and the sender that feeds the playback. Shared by the media-server and mesh paths.
struct OpenedAudio {
  AudioCapture capture;
  AudioPlayback playback;
  Sender<PcmFrame> to_playback;
  VoiceEncoder encoder;
  Receiver<PcmFrame> frames;
  // What is left once the tasks took the rest: capture and playback, and the liveness channel.
  RunningMedia running(Sender<bool> alive);
};
// The first failure is returned and whatever was opened before it is closed again.
Result<OpenedAudio> open_call_audio(const MediaDevices& devices);

// Starts capture, playback, the encoder and the SFrame sender, then spawns the send task, the
// mixer tick and the routing of remote tracks to audio and video receive tasks. The first failure is returned
// and nothing is spawned.
Result<RunningMedia> start_sfu_media(asio::any_io_executor executor, SfuSession& session, MediaDevices devices = {});

// Installs a new epoch key; without a key ring (an unencrypted call) the key is dropped.
void update_sfu_key_ring(SfuSession& session, std::uint64_t epoch, ByteView key);
// The levels since the last take; the store starts over empty.
LevelsValue take_sfu_levels(SfuSession& session);
// The senders whose last audio frame is less than 3 whole seconds old, in map order.
std::vector<UserId> heard_recently(SfuMediaShared& shared, SteadyTime now = std::chrono::steady_clock::now());

// Whether the user's previous mark is at most 20 s before `now`; records `now` either way.
bool seen_within_20s(UserMap<SteadyTime>& marks, const UserId& user, SteadyTime now);
// The users whose mark is at most 20 s before `now` (a mark in the future counts as now).
std::vector<UserId> recent_ids(const UserMap<SteadyTime>& marks, SteadyTime now);

// The tasks, spawned by start_sfu_media and the track routing; public for the mesh call and
// the benchmark.
asio::awaitable<void> sfu_audio_send_task(Receiver<PcmFrame> capture, VoiceEncoder encoder,
                                          crypto::SframeSender sender, std::shared_ptr<rtc::SampleTrack> track,
                                          Flag muted, std::shared_ptr<SfuMediaShared> shared);
asio::awaitable<void> sfu_audio_receive_task(std::shared_ptr<rtc::RemoteTrack> track, UserId sender,
                                             std::shared_ptr<SfuMediaShared> shared);
asio::awaitable<void> sfu_mixer_tick(std::shared_ptr<SfuMediaShared> shared, Flag deafened,
                                     std::shared_ptr<PeerGains> gains, Sender<PcmFrame> playback,
                                     std::shared_ptr<Receiver<bool>> alive, Duration period);

// One encoded (and, in an encrypted call, sealed) video frame and how long it lasts.
struct VideoItem {
  Bytes bytes;
  std::chrono::microseconds duration{0};
};
asio::awaitable<void> sfu_video_send_task(Receiver<VideoItem> items, std::shared_ptr<rtc::SampleTrack> track);

// One 20 ms packet on a direct link's local audio track.
Result<void> send_link_packet(rtc::SampleTrack& track, ByteView packet);

// The steps of the two audio tasks on one frame, shared with the benchmark: the payload that
// goes on the track (nothing when the frame was dropped), and a received payload opened,
// decoded, measured and left for the mixer (false when it did not open or decode).
std::optional<Bytes> prepare_outgoing_frame(PcmFrame frame, bool muted, VoiceEncoder& encoder,
                                            crypto::SframeSender& sender, SfuMediaShared& shared);
bool take_incoming_payload(ByteView payload, const UserId& sender, VoiceDecoder& decoder, SfuMediaShared& shared,
                           SteadyTime now);

}  // namespace ravik::voice
