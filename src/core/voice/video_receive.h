#pragma once
// Incoming video of an SFU room: one receive task per remote video track turns RTP packets into
// VP8 frames, opens them while the call is encrypted, decodes them and keeps the newest picture
// of each participant and source, as RGBA, in the room's store. Without a decodable key frame
// it asks the sender for one, at most once a second. The interface reads snapshots.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/async.h"
#include "base/bytes.h"
#include "base/timeout.h"
#include "core/rtc/peer.h"
#include "core/rtc/sample_builder.h"
#include "core/rtc/sfu.h"
#include "core/voice/mixer.h"
#include "core/voice/poison_mutex.h"
#include "core/voice/vp8.h"

namespace ravik::voice {

using SteadyTime = std::chrono::steady_clock::time_point;
using Pixels = std::shared_ptr<const Bytes>;

struct RemoteVideoFrame {
  SteadyTime arrival;
  Pixels pixels;              // RGBA, width * height * 4 bytes
  std::uint64_t sequence = 0;  // pictures the receive task stored so far, 1 for the first
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct VideoKey {
  UserId user;
  std::uint8_t tag = 0;  // 2 camera, 1 screen
  friend bool operator==(const VideoKey&, const VideoKey&) = default;
};
struct VideoKeyHash {
  std::size_t operator()(const VideoKey& k) const noexcept { return wire::UuidHash{}(k.user) * 31 + k.tag; }
};

// The newest picture of each participant's camera and screen in one room.
struct VideoFrames {
  PoisonMutex mutex{"video mutex"};
  std::unordered_map<VideoKey, RemoteVideoFrame, VideoKeyHash> frames;  // guarded by mutex
};

// How the room and the interface reach the store: empty until the room's media run.
struct RoomVideoSlot {
  PoisonMutex mutex{"video mutex"};
  std::shared_ptr<VideoFrames> store;  // guarded by mutex
};

struct VideoSnapshotEntry {
  UserId user;
  std::uint8_t tag = 0;
  SteadyTime arrival;
  Pixels pixels;
  std::uint64_t sequence = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The pictures that arrived less than 6 whole seconds before `now`, screens first, then by user
// id bytes; pixels are shared, not copied.
std::vector<VideoSnapshotEntry> room_video_frames(RoomVideoSlot& slot,
                                                  SteadyTime now = std::chrono::steady_clock::now());

// BT.601 limited range to RGBA (alpha 255), width * height * 4 bytes; empty when a plane's
// length does not hold the picture at its stride.
Bytes i420_to_rgba(std::uint32_t width, std::uint32_t height, const std::uint8_t* y, std::size_t y_len,
                   std::size_t y_stride, const std::uint8_t* u, std::size_t u_len, std::size_t u_stride,
                   const std::uint8_t* v, std::size_t v_len, std::size_t v_stride);

// The kind tag of a remote video track: 2 when its id ends with "-camera", otherwise 1.
std::uint8_t video_track_tag(std::string_view track_id);

// The work of one receive task on the packets of its track, apart from the reading.
class VideoReceiver {
 public:
  VideoReceiver(UserId user, std::shared_ptr<rtc::KeyRing> key_ring, std::shared_ptr<VideoFrames> store,
                std::uint8_t track_tag, Vp8Decoder decoder);
  VideoReceiver(const VideoReceiver&) = delete;
  VideoReceiver& operator=(const VideoReceiver&) = delete;
  // Takes the pictures this receiver stored out of the store.
  ~VideoReceiver();

  // Feeds one packet and handles every frame that became complete, stamping pictures `now`.
  void take_packet(rtc::RtpPacket packet, SteadyTime now);
  // After packets were dropped unread: whatever was half built is given up, and nothing but a
  // key frame is decoded until one arrives.
  void restart_at_key_frame();
  // Whether a key-frame request is due at `now` (none sent yet, or `interval` passed since the
  // last); records `now` as the time of the request when it is.
  bool key_frame_request_due(SteadyTime now, Duration interval);

  bool needs_key_frame() const { return need_key_; }
  std::uint64_t pictures() const { return pictures_; }
  std::uint32_t last_ssrc() const { return last_ssrc_; }

 private:
  void take_sample(const rtc::Sample& sample, SteadyTime now);

  UserId user_;
  std::shared_ptr<rtc::KeyRing> key_ring_;
  std::shared_ptr<VideoFrames> store_;
  std::uint8_t track_tag_;
  Vp8Decoder decoder_;
  rtc::Vp8SampleBuilder builder_;
  bool need_key_ = true;
  std::optional<SteadyTime> last_request_;
  std::vector<std::uint8_t> tags_;  // tags this receiver stored pictures under
  std::uint64_t pictures_ = 0;
  std::uint32_t last_ssrc_ = 0;
};

struct VideoReceiveOptions {
  Duration key_frame_request_interval = std::chrono::seconds(1);
};

// The receive task of one remote video track; ends (and its pictures leave the store) when the
// track ends.
asio::awaitable<void> run_video_receive(std::shared_ptr<rtc::RemoteTrack> track, UserId user,
                                        std::shared_ptr<rtc::KeyRing> key_ring, std::shared_ptr<VideoFrames> store,
                                        std::uint8_t tag, VideoReceiveOptions options = {});

}  // namespace ravik::voice
