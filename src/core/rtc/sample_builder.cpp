#include "core/rtc/sample_builder.h"

#include <algorithm>
#include <utility>

namespace ravik::rtc {

std::optional<Vp8Payload> parse_vp8_payload(ByteView payload) {
  if (payload.empty()) return std::nullopt;
  const std::uint8_t first = payload[0];
  std::size_t at = 1;
  if ((first & 0x80) != 0) {  // X: the extension byte follows
    if (payload.size() < 2) return std::nullopt;
    const std::uint8_t ext = payload[1];
    at = 2;
    if ((ext & 0x80) != 0) {  // I: picture id, 15 bits when its M bit is set
      if (payload.size() <= at) return std::nullopt;
      at += (payload[at] & 0x80) != 0 ? 2 : 1;
    }
    if ((ext & 0x40) != 0) ++at;           // L: TL0PICIDX
    if ((ext & 0x30) != 0) ++at;           // T or K: TID / KEYIDX
  }
  if (payload.size() < at) return std::nullopt;
  const bool start = (first & 0x10) != 0 && (first & 0x07) == 0;
  return Vp8Payload{start, payload.subspan(at)};
}

Vp8SampleBuilder::Vp8SampleBuilder(std::size_t max_late, std::uint32_t max_late_ticks)
    : max_late_(max_late == 0 ? 1 : max_late), max_late_ticks_(max_late_ticks) {}

void Vp8SampleBuilder::push(RtpPacket packet) {
  std::uint64_t ext = 0;
  if (held_.empty() && !next_) {
    // Far from zero, so that packets a little older than the first still have a place.
    ext = (std::uint64_t{1} << 32) + packet.sequence;
    newest_ = ext;
    newest_timestamp_ = packet.timestamp;
  } else {
    const auto delta = static_cast<std::int16_t>(static_cast<std::uint16_t>(packet.sequence - static_cast<std::uint16_t>(newest_)));
    ext = newest_ + static_cast<std::int64_t>(delta);
    if (ext > newest_) {
      newest_ = ext;
      newest_timestamp_ = packet.timestamp;
    }
  }
  if (next_ && ext < *next_) {
    if (anchored_) return;  // already handed out or given up
    next_ = ext;
  }
  auto vp8 = parse_vp8_payload(packet.payload);
  // A packet whose descriptor does not parse is as good as lost.
  if (!vp8) return;
  Held held{packet.timestamp, packet.marker, vp8->frame_start, Bytes(vp8->data.begin(), vp8->data.end())};
  held_.insert_or_assign(ext, std::move(held));
}

bool Vp8SampleBuilder::head_too_late() const {
  if (newest_ - *next_ >= max_late_) return true;
  auto head = held_.lower_bound(*next_);
  if (head == held_.end()) return false;
  const auto waited = static_cast<std::int32_t>(newest_timestamp_ - head->second.timestamp);
  return waited > static_cast<std::int64_t>(max_late_ticks_);
}

void Vp8SampleBuilder::give_up_head() {
  anchored_ = true;
  auto head = held_.lower_bound(*next_);
  if (head != held_.end() && head->first > *next_) {
    // A whole run of missing numbers goes at once.
    dropped_ += head->first - *next_;
    *next_ = head->first;
    return;
  }
  if (head != held_.end()) held_.erase(head);
  ++dropped_;
  ++*next_;
}

std::optional<Sample> Vp8SampleBuilder::pop() {
  for (;;) {
    if (held_.empty()) return std::nullopt;
    if (!next_) next_ = held_.begin()->first;
    auto head = held_.find(*next_);
    if (head == held_.end()) {
      if (!head_too_late()) return std::nullopt;
      give_up_head();
      continue;
    }
    if (!head->second.frame_start) {
      // The middle of a frame whose start is gone: it can never complete. At the very start
      // of the stream its start may still come, until the next frame shows up.
      if (!anchored_ && !head_too_late()) {
        const std::uint32_t timestamp = head->second.timestamp;
        const bool next_frame_held = std::any_of(held_.begin(), held_.end(),
                                                 [&](const auto& entry) { return entry.second.timestamp != timestamp; });
        if (!next_frame_held) return std::nullopt;
      }
      anchored_ = true;
      held_.erase(head);
      ++dropped_;
      ++*next_;
      continue;
    }
    const std::uint32_t timestamp = head->second.timestamp;
    std::optional<std::uint64_t> last;
    for (std::uint64_t k = *next_;; ++k) {
      auto p = held_.find(k);
      if (p == held_.end()) break;
      if (p->second.timestamp != timestamp) {
        last = k - 1;  // a frame whose marker was lost ends where the next one begins
        break;
      }
      if (p->second.marker) {
        last = k;
        break;
      }
    }
    if (!last) {
      if (!head_too_late()) return std::nullopt;
      give_up_head();
      continue;
    }
    Sample sample;
    sample.timestamp = timestamp;
    sample.dropped_before = std::exchange(dropped_, 0);
    for (std::uint64_t k = *next_; k <= *last; ++k) {
      auto p = held_.find(k);
      sample.data.insert(sample.data.end(), p->second.data.begin(), p->second.data.end());
      held_.erase(p);
    }
    *next_ = *last + 1;
    anchored_ = true;
    return sample;
  }
}

}  // namespace ravik::rtc
