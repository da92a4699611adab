/*
 * Keeps the codecs of each media kind in a list of their own, while payload types share one number
 * space across both lists. Feedback is written onto the codecs present at the time of the call, so
 * codecs have to be registered before add_standard_interceptors runs; one registered later keeps
 * just the feedback it came with. Header extensions sit in one list and are filtered by kind on
 * reading, which preserves their registration order.
 */
#include "core/rtc/codecs.h"

#include <algorithm>

namespace ravik::rtc {

Result<void> CodecSet::register_codec(Codec codec, MediaKind kind) {
  const std::string_view prefix = kind == MediaKind::kAudio ? "audio/" : "video/";
  // The size check refuses a bare "audio/" or "video/", which would pass the prefix test without
  // naming a codec.
  if (!codec.mime_type.starts_with(prefix) || codec.mime_type.size() == prefix.size()) {
    return fail("codec " + codec.mime_type + " does not match its media kind");
  }
  if (codec.clock_rate == 0) return fail("codec " + codec.mime_type + " has no clock rate");
  if (codec.payload_type < 96 || codec.payload_type > 127) {
    return fail("payload type " + std::to_string(codec.payload_type) + " is not dynamic");
  }
  // Both lists are searched, so 111 held by an audio codec is refused for a video codec too.
  if (find(MediaKind::kAudio, codec.payload_type) || find(MediaKind::kVideo, codec.payload_type)) {
    return fail("payload type " + std::to_string(codec.payload_type) + " is taken");
  }
  (kind == MediaKind::kAudio ? audio_ : video_).push_back(std::move(codec));
  return {};
}

Result<void> CodecSet::register_header_extension(HeaderExtension extension) {
  for (const auto& e : extensions_) {
    if (e.kind == extension.kind && e.uri == extension.uri) {
      return fail("header extension " + extension.uri + " is registered twice");
    }
  }
  extensions_.push_back(std::move(extension));
  return {};
}

void CodecSet::add_feedback(MediaKind kind, RtcpFeedback feedback) {
  for (auto& c : kind == MediaKind::kAudio ? audio_ : video_) {
    if (std::find(c.feedback.begin(), c.feedback.end(), feedback) == c.feedback.end()) c.feedback.push_back(feedback);
  }
}

std::vector<std::string> CodecSet::header_extensions(MediaKind kind) const {
  std::vector<std::string> out;
  for (const auto& e : extensions_) {
    if (e.kind == kind) out.push_back(e.uri);
  }
  return out;
}

// The pointer refers into the kind's vector: a later register_codec for that kind can reallocate
// it and leave the pointer dangling.
const Codec* CodecSet::find(MediaKind kind, std::uint8_t payload_type) const {
  for (const auto& c : codecs(kind)) {
    if (c.payload_type == payload_type) return &c;
  }
  return nullptr;
}

// Works once per set: on a second call the feedback is skipped as already present, but the mid
// extension is refused as a duplicate and the call fails. An error undoes nothing, so the set
// keeps what was added before it.
Result<Interceptors> add_standard_interceptors(CodecSet& codecs, Interceptors chain) {
  codecs.add_feedback(MediaKind::kVideo, {"nack", ""});
  codecs.add_feedback(MediaKind::kVideo, {"nack", "pli"});
  chain.nack = true;
  chain.nack_window = 512;
  chain.nack_interval = std::chrono::milliseconds(100);
  chain.send_history = 1024;
  chain.reports = true;
  for (const char* uri : {kMidUri, kRtpStreamIdUri, kRepairedRtpStreamIdUri}) {
    TRY(codecs.register_header_extension({uri, MediaKind::kVideo}));
  }
  // On a set without extensions this gives video four, with transport-cc as id 4 after the three
  // above, and audio one, with transport-cc as id 1.
  for (MediaKind kind : {MediaKind::kVideo, MediaKind::kAudio}) {
    codecs.add_feedback(kind, {"transport-cc", ""});
    TRY(codecs.register_header_extension({kTransportCcUri, kind}));
  }
  chain.twcc = true;
  chain.twcc_interval = std::chrono::milliseconds(100);
  return chain;
}

}  // namespace ravik::rtc
