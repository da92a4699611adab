#include "core/voice/video_receive.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "crypto/sframe.h"

namespace ravik::voice {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxLatePackets = 128;
constexpr std::uint32_t kMaxLateTicks = 45000;  // 500 ms of the 90 kHz video clock
// Far above what our senders make (1920 wide at most), but a key frame may declare up to
// 16383 x 16383: a gigabyte of RGBA that a participant could make us hold.
constexpr std::uint32_t kMaxPictureSide = 4096;
constexpr std::uint64_t kMaxPicturePixels = std::uint64_t{4096} * 2304;

bool acceptable_size(std::uint32_t width, std::uint32_t height) {
  return width <= kMaxPictureSide && height <= kMaxPictureSide && std::uint64_t{width} * height <= kMaxPicturePixels;
}

std::uint8_t clamp_byte(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

// Whether a plane of `len` bytes holds `rows` rows of `cols` samples at `stride`.
bool plane_holds(std::size_t len, std::size_t stride, std::size_t cols, std::size_t rows) {
  if (rows == 0 || cols == 0) return true;
  if (stride < cols) return false;
  const std::size_t before_last = rows - 1;
  return cols <= len && before_last <= (len - cols) / stride;
}

}  // namespace

Bytes i420_to_rgba(std::uint32_t width, std::uint32_t height, const std::uint8_t* y, std::size_t y_len,
                   std::size_t y_stride, const std::uint8_t* u, std::size_t u_len, std::size_t u_stride,
                   const std::uint8_t* v, std::size_t v_len, std::size_t v_stride) {
  const std::size_t cw = (std::size_t{width} + 1) / 2, ch = (std::size_t{height} + 1) / 2;
  if (!plane_holds(y_len, y_stride, width, height) || !plane_holds(u_len, u_stride, cw, ch) ||
      !plane_holds(v_len, v_stride, cw, ch)) {
    return {};
  }
  Bytes out(std::size_t{width} * height * 4);
  std::uint8_t* px = out.data();
  for (std::size_t row = 0; row < height; ++row) {
    const std::uint8_t* yr = y + row * y_stride;
    const std::uint8_t* ur = u + (row / 2) * u_stride;
    const std::uint8_t* vr = v + (row / 2) * v_stride;
    for (std::size_t col = 0; col < width; ++col) {
      const int c = yr[col] - 16, d = ur[col / 2] - 128, e = vr[col / 2] - 128;
      // Right shifts of negative ints are arithmetic since C++20: they round towards minus infinity.
      *px++ = clamp_byte((298 * c + 409 * e + 128) >> 8);
      *px++ = clamp_byte((298 * c - 100 * d - 208 * e + 128) >> 8);
      *px++ = clamp_byte((298 * c + 516 * d + 128) >> 8);
      *px++ = 255;
    }
  }
  return out;
}

std::uint8_t video_track_tag(std::string_view track_id) { return track_id.ends_with("-camera") ? 2 : 1; }

std::vector<VideoSnapshotEntry> room_video_frames(RoomVideoSlot& slot, SteadyTime now) {
  std::vector<VideoSnapshotEntry> out;
  {
    auto slot_guard = slot.mutex.lock();
    if (!slot.store) return out;
    auto guard = slot.store->mutex.lock();
    for (const auto& [key, frame] : slot.store->frames) {
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::max(now - frame.arrival, SteadyTime::duration::zero()));
      if (age.count() > 5) continue;
      out.push_back({key.user, key.tag, frame.arrival, frame.pixels, frame.sequence, frame.width, frame.height});
    }
  }
  std::sort(out.begin(), out.end(), [](const VideoSnapshotEntry& a, const VideoSnapshotEntry& b) {
    if (a.tag != b.tag) return a.tag < b.tag;
    return a.user.bytes < b.user.bytes;
  });
  return out;
}

VideoReceiver::VideoReceiver(UserId user, std::shared_ptr<rtc::KeyRing> key_ring, std::shared_ptr<VideoFrames> store,
                             std::uint8_t track_tag, Vp8Decoder decoder)
    : user_(user),
      key_ring_(std::move(key_ring)),
      store_(std::move(store)),
      track_tag_(track_tag),
      decoder_(std::move(decoder)),
      builder_(kMaxLatePackets, kMaxLateTicks) {}

VideoReceiver::~VideoReceiver() {
  auto guard = store_->mutex.lock();
  for (auto tag : tags_) store_->frames.erase(VideoKey{user_, tag});
}

void VideoReceiver::take_packet(rtc::RtpPacket packet, SteadyTime now) {
  last_ssrc_ = packet.ssrc;
  builder_.push(std::move(packet));
  while (auto sample = builder_.pop()) take_sample(*sample, now);
}

void VideoReceiver::restart_at_key_frame() {
  builder_ = rtc::Vp8SampleBuilder(kMaxLatePackets, kMaxLateTicks);
  need_key_ = true;
}

bool VideoReceiver::key_frame_request_due(SteadyTime now, Duration interval) {
  if (!need_key_) return false;
  if (last_request_ && now - *last_request_ < interval) return false;
  last_request_ = now;
  return true;
}

void VideoReceiver::take_sample(const rtc::Sample& sample, SteadyTime now) {
  if (sample.dropped_before > 0) need_key_ = true;
  std::uint8_t tag = track_tag_;
  std::optional<Bytes> opened;
  ByteView frame = sample.data;
  if (key_ring_) {
    // Unsealed bytes, a key not installed yet or a forgery: dropped, and nothing more. Asking
    // for key frames would not help a missing key, and would let any participant's garbage
    // stop a good stream.
    if (frame.size() < crypto::kSframeHeaderSize || frame[0] != crypto::kSframeFormat) return;
    tag = crypto::sframe_sender_tag(frame).value_or(track_tag_);
    opened = open_with_ring(*key_ring_, frame);
    if (!opened || opened->empty()) return;
    frame = *opened;
  }
  if (frame.empty()) return;
  if (need_key_ && !vp8_is_key_frame(frame)) return;
  if (auto size = vp8_key_frame_size(frame); size && !acceptable_size(size->width, size->height)) {
    need_key_ = true;  // refused before the decoder allocates for it, as a frame that does not decode
    return;
  }
  std::vector<RemoteVideoFrame> pictures;
  auto decoded = decoder_.decode(frame, [&](const DecodedPicture& p) {
    if (p.high_bit_depth || !acceptable_size(p.width, p.height)) return;
    Bytes rgba = i420_to_rgba(p.width, p.height, p.planes[0], p.lengths[0], p.strides[0], p.planes[1], p.lengths[1],
                              p.strides[1], p.planes[2], p.lengths[2], p.strides[2]);
    if (rgba.empty()) return;
    pictures.push_back({now, std::make_shared<const Bytes>(std::move(rgba)), 0, p.width, p.height});
  });
  if (!decoded) {
    need_key_ = true;
    return;
  }
  need_key_ = false;
  if (pictures.empty()) return;
  if (std::find(tags_.begin(), tags_.end(), tag) == tags_.end()) tags_.push_back(tag);
  auto guard = store_->mutex.lock();
  for (auto& picture : pictures) {
    picture.sequence = ++pictures_;
    store_->frames[VideoKey{user_, tag}] = std::move(picture);
  }
}

asio::awaitable<void> run_video_receive(std::shared_ptr<rtc::RemoteTrack> track, UserId user,
                                        std::shared_ptr<rtc::KeyRing> key_ring, std::shared_ptr<VideoFrames> store,
                                        std::uint8_t tag, VideoReceiveOptions options) {
  auto decoder = Vp8Decoder::create();
  if (!decoder) {
    std::fprintf(stderr, "[video] декодер VP8 не создан: %s\n", decoder.error().chain_text().c_str());
    co_return;
  }
  VideoReceiver receiver(user, std::move(key_ring), std::move(store), tag, std::move(*decoder));
  for (;;) {
    auto reading = track->read_rtp();
    auto packet = co_await std::move(reading);
    // Our tracks report nothing but their end: every read that gives no packet is the end.
    if (!packet) break;
    const auto now = std::chrono::steady_clock::now();
    // Packets dropped while this task was behind: start over at the next key frame.
    if (track->take_fell_behind()) receiver.restart_at_key_frame();
    receiver.take_packet(std::move(*packet), now);
    if (receiver.key_frame_request_due(now, options.key_frame_request_interval)) {
      if (auto sent = track->request_key_frame(); !sent) {
        std::fprintf(stderr, "[video] PLI не отправлен: %s\n", sent.error().chain_text().c_str());
      }
    }
  }
}

}  // namespace ravik::voice
