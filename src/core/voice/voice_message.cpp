/*
 * Writes voice recordings as mono Opus in WebM and reads WebM or Ogg Opus back into PCM.
 * write_voice_webm encodes 20 ms packets and nests EBML elements from the inside out. decode_voice
 * picks a container walker by the leading bytes and gives it a callback that decodes each packet
 * as it is found; webm_opus_packets runs the same WebM walker with a callback that collects
 * packets instead. The pre-skip links both directions: the writer stores the encoder's lookahead,
 * and the reader cuts that many samples from the front.
 */
#include "core/voice/voice_message.h"

#include <fmt/format.h>
#include <ogg/ogg.h>
#include <opus.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>

#include "core/voice/audio_format.h"
#include "core/voice/opus_codec.h"
#include "i18n/i18n.h"

namespace ravik::voice {
namespace {

// At 20 ms a packet this makes 5000 ms, the step of the cluster timecodes in write_voice_webm, so
// the two must change together.
constexpr std::size_t kPacketsPerCluster = 250;

namespace id {
// IDs are written with their length marker included, so they are compared with Vint::raw, not
// Vint::value. The leading zero bits give the length: 0xAE starts with a one and takes 1 byte,
// 0x1A has three zeros and takes 4.
constexpr std::uint32_t kEbml = 0x1A45DFA3;
constexpr std::uint32_t kEbmlVersion = 0x4286;
constexpr std::uint32_t kEbmlReadVersion = 0x42F7;
constexpr std::uint32_t kEbmlMaxIdLength = 0x42F2;
constexpr std::uint32_t kEbmlMaxSizeLength = 0x42F3;
constexpr std::uint32_t kDocType = 0x4282;
constexpr std::uint32_t kDocTypeVersion = 0x4287;
constexpr std::uint32_t kDocTypeReadVersion = 0x4285;
constexpr std::uint32_t kSegment = 0x18538067;
constexpr std::uint32_t kInfo = 0x1549A966;
constexpr std::uint32_t kTimecodeScale = 0x2AD7B1;
constexpr std::uint32_t kMuxingApp = 0x4D80;
constexpr std::uint32_t kWritingApp = 0x5741;
constexpr std::uint32_t kDuration = 0x4489;
constexpr std::uint32_t kTracks = 0x1654AE6B;
constexpr std::uint32_t kTrackEntry = 0xAE;
constexpr std::uint32_t kTrackNumber = 0xD7;
constexpr std::uint32_t kTrackUid = 0x73C5;
constexpr std::uint32_t kTrackType = 0x83;
constexpr std::uint32_t kCodecId = 0x86;
constexpr std::uint32_t kCodecPrivate = 0x63A2;
constexpr std::uint32_t kCodecDelay = 0x56AA;
constexpr std::uint32_t kSeekPreRoll = 0x56BB;
constexpr std::uint32_t kAudio = 0xE1;
constexpr std::uint32_t kSamplingFrequency = 0xB5;
constexpr std::uint32_t kChannels = 0x9F;
constexpr std::uint32_t kCluster = 0x1F43B675;
constexpr std::uint32_t kTimecode = 0xE7;
constexpr std::uint32_t kSimpleBlock = 0xA3;
constexpr std::uint32_t kBlockGroup = 0xA0;
constexpr std::uint32_t kBlock = 0xA1;
}  // namespace id

// Big-endian in the fewest bytes that hold the value, at least one.
Bytes shortest_uint(std::uint64_t v) {
  Bytes out;
  // The body runs once even for 0, which gives a single zero byte; 5000 gives 0x13 0x88.
  do {
    out.insert(out.begin(), static_cast<std::uint8_t>(v & 0xFF));
    v >>= 8;
  } while (v != 0);
  return out;
}

// EBML stores floats as big-endian IEEE 754, so 48000.0 becomes 40 E7 70 followed by five zero
// bytes.
Bytes be_double(double v) {
  Bytes out(8);
  put_be(out.data(), std::bit_cast<std::uint64_t>(v), 8);
  return out;
}

// Builds a parent from children that are already encoded, in the order given.
Bytes element(std::uint32_t element_id, std::initializer_list<Bytes> children) {
  Bytes data;
  for (const auto& c : children) append(data, c);
  return ebml_element(element_id, data);
}

// The 19-byte Opus identification header. The pre-skip lies little-endian at offsets 10 and 11,
// where both walkers read it: 312 is stored as 38 01.
Bytes opus_head(std::uint16_t pre_skip) {
  Bytes h = to_bytes("OpusHead");
  h.push_back(1);  // version
  h.push_back(1);  // channels
  h.push_back(static_cast<std::uint8_t>(pre_skip & 0xFF));
  h.push_back(static_cast<std::uint8_t>(pre_skip >> 8));
  for (std::uint8_t b : {0x80, 0xBB, 0x00, 0x00}) h.push_back(b);  // 48000, little-endian
  h.push_back(0);  // output gain
  h.push_back(0);
  h.push_back(0);  // mapping family
  return h;
}

std::string message(std::string_view msg_id) { return std::string(tr(msg_id)); }

// The largest pre-skip the 16-bit header field can hold; decode_voice adds it to its cap while the
// real pre-skip is still unknown.
constexpr std::size_t kMaxPreSkip = 0xFFFF;

Error too_long() {
  return Error(format_message(i18n::current_language(), "core-decode-voice-3",
                              {{"minutes", static_cast<std::uint64_t>(kMaxVoiceSamples / kSampleRate / 60)}}));
}

using PacketSink = std::function<Result<void>(ByteView)>;

}  // namespace

Bytes ebml_element(std::uint32_t element_id, ByteView data) {
  // The ID carries its own marker, so its magnitude tells how many bytes it needs. ID 0x4286 with
  // the single data byte 1 becomes 42 86, then 01 and 00 00 00 00 00 00 01 as the size, then 01:
  // 11 bytes.
  const std::size_t id_bytes = element_id > 0xFFFFFF ? 4 : element_id > 0xFFFF ? 3 : element_id > 0xFF ? 2 : 1;
  // The size is always written as an 8-byte number: a 0x01 marker, then 7 bytes.
  Bytes out(id_bytes + 8);
  put_be(out.data(), element_id, id_bytes);
  out[id_bytes] = 0x01;
  put_be(out.data() + id_bytes + 1, data.size(), 7);
  append(out, data);
  return out;
}

Result<Bytes> write_voice_webm(std::span<const std::int16_t> samples) {
  auto encoder = TRY(opus_encoder_new());
  // The encoder delays its output by this many samples. Stored as the pre-skip, the number lets a
  // decoder drop the lead-in and line up with the original sound.
  opus_int32 lookahead = 0;
  if (int rc = opus_encoder_ctl(encoder.codec.get(), OPUS_GET_LOOKAHEAD(&lookahead)); rc != OPUS_OK) {
    return fail(std::string(opus_strerror(rc)));
  }
  const auto pre_skip = static_cast<std::uint16_t>(lookahead);

  std::vector<Bytes> packets;
  for (std::size_t at = 0; at < samples.size(); at += kFrameSamples) {
    // Zero-filled, so a short last chunk is padded with silence: with 960-sample frames, 1000
    // samples make two packets, the second with 40 real samples. Empty input makes no packets and
    // a file without clusters, which decode_voice refuses.
    std::vector<std::int16_t> chunk(kFrameSamples, 0);
    const std::size_t n = std::min(kFrameSamples, samples.size() - at);
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), n, chunk.begin());
    packets.push_back(TRY(encode(encoder, bytes_of(chunk))));
  }

  const Bytes header = element(id::kEbml, {
                                              ebml_element(id::kEbmlVersion, Bytes{1}),
                                              ebml_element(id::kEbmlReadVersion, Bytes{1}),
                                              ebml_element(id::kEbmlMaxIdLength, Bytes{4}),
                                              ebml_element(id::kEbmlMaxSizeLength, Bytes{8}),
                                              ebml_element(id::kDocType, as_bytes("webm")),
                                              ebml_element(id::kDocTypeVersion, Bytes{4}),
                                              ebml_element(id::kDocTypeReadVersion, Bytes{2}),
                                          });
  // The timecode scale 0x0F4240 is 1000000 ns, so the duration and the cluster and block times are
  // in milliseconds; 50 packets last 1000.0. The padding of the last packet is included.
  const Bytes info = element(id::kInfo, {
                                            ebml_element(id::kTimecodeScale, Bytes{0x0F, 0x42, 0x40}),
                                            ebml_element(id::kMuxingApp, as_bytes("ravik")),
                                            ebml_element(id::kWritingApp, as_bytes("ravik")),
                                            ebml_element(id::kDuration, be_double(static_cast<double>(packets.size()) * 20.0)),
                                        });
  // Codec delay is in nanoseconds whatever the timecode scale: a pre-skip of 312 at 48 kHz gives
  // 6500000. The product is taken in 64 bits because it exceeds 32.
  const std::uint64_t codec_delay = std::uint64_t{pre_skip} * 1'000'000'000ULL / kSampleRate;
  // Track number 1 must match the 0x81 that starts each block below. The seek pre-roll 0x04C4B400
  // is 80000000 ns, or 80 ms.
  const Bytes tracks = element(
      id::kTracks,
      {element(id::kTrackEntry, {
                                    ebml_element(id::kTrackNumber, Bytes{1}),
                                    ebml_element(id::kTrackUid, Bytes{1}),
                                    ebml_element(id::kTrackType, Bytes{2}),
                                    ebml_element(id::kCodecId, as_bytes("A_OPUS")),
                                    ebml_element(id::kCodecPrivate, opus_head(pre_skip)),
                                    ebml_element(id::kCodecDelay, shortest_uint(codec_delay)),
                                    ebml_element(id::kSeekPreRoll, Bytes{0x04, 0xC4, 0xB4, 0x00}),
                                    element(id::kAudio, {
                                                            ebml_element(id::kSamplingFrequency, be_double(48000.0)),
                                                            ebml_element(id::kChannels, Bytes{1}),
                                                        }),
                                })});
  Bytes segment_data = concat(info, tracks);
  for (std::size_t first = 0, c = 0; first < packets.size(); first += kPacketsPerCluster, ++c) {
    // The cluster's base time goes in first, since block times are relative to it.
    Bytes cluster = ebml_element(id::kTimecode, shortest_uint(c * 5000));
    const std::size_t end = std::min(packets.size(), first + kPacketsPerCluster);
    for (std::size_t p = first; p < end; ++p) {
      const auto rel = static_cast<std::uint16_t>(20 * (p - first));
      // Block header: track 1 as a one-byte number, the relative time big-endian, and flags for a
      // key frame without lacing. Packet 260 falls in the cluster at 5000 ms with a relative time
      // of 200, so its block starts 81 00 C8 80. The largest relative time, 4980, fits the signed
      // 16-bit field.
      Bytes block = {0x81, static_cast<std::uint8_t>(rel >> 8), static_cast<std::uint8_t>(rel & 0xFF), 0x80};
      append(block, packets[p]);
      append(cluster, ebml_element(id::kSimpleBlock, block));
    }
    append(segment_data, ebml_element(id::kCluster, cluster));
  }
  return concat(header, ebml_element(id::kSegment, segment_data));
}

namespace {

// A variable-length number at `at`: its length (1 to 8) from the leading zeros of the first
// byte, and its value with or without the length marker.
struct Vint {
  std::size_t length;
  std::uint64_t raw;    // with the marker (element IDs)
  std::uint64_t value;  // without it (sizes, track numbers)
  bool all_ones;        // every value bit set: an unknown size
};

std::optional<Vint> read_vint(ByteView in, std::size_t at) {
  // A zero first byte would mean a length above 8, which is not accepted.
  if (at >= in.size() || in[at] == 0) return std::nullopt;
  const std::size_t length = static_cast<std::size_t>(std::countl_zero(in[at])) + 1;
  if (length > in.size() - at) return std::nullopt;
  std::uint64_t raw = 0;
  for (std::size_t i = 0; i < length; ++i) raw = raw << 8 | in[at + i];
  // Each byte of length contributes 7 value bits. For 40 02 the length is 2, raw is 0x4002, the
  // mask is 0x3FFF and the value is 2; a lone FF has all its value bits set.
  const std::uint64_t mask = length == 8 ? (~std::uint64_t{0} >> 8) : ((std::uint64_t{1} << (7 * length)) - 1);
  const std::uint64_t value = raw & mask;
  return Vint{length, raw, value, value == mask};
}

// The caller must make sure that at + 1 is inside `b`.
std::uint16_t le16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

bool starts_with(ByteView b, std::string_view prefix) {
  return b.size() >= prefix.size() && std::memcmp(b.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

namespace {

// Every audio packet of the file's first Opus track, handed to `on_packet` in file order as the
// walk meets it; the result is the pre-skip. An error of `on_packet` ends the walk with it.
Result<std::uint16_t> walk_webm_opus(ByteView file, const PacketSink& on_packet, std::size_t& packet_count) {
  std::uint16_t pre_skip = 0;
  std::string codec;
  std::uint64_t track_number = 0;
  bool track_marked = false;
  std::optional<std::uint64_t> opus_track;
  std::size_t pos = 0;
  // The tree is read as a flat run of elements without tracking where parents end. A header that
  // cannot be read ends the walk without an error, so packets already handed over from a cut-off
  // file still count.
  while (pos < file.size()) {
    const auto element_id = read_vint(file, pos);
    if (!element_id) break;
    const auto size = read_vint(file, pos + element_id->length);
    if (!size) break;
    const std::size_t data_at = pos + element_id->length + size->length;
    const std::uint64_t eid = element_id->raw;
    // These parents are entered by stepping over their header alone, which also copes with the
    // unknown sizes that live muxers write. Other parents are skipped whole by their size.
    if (eid == id::kSegment || eid == id::kCluster || eid == id::kTracks || eid == id::kBlockGroup ||
        eid == id::kTrackEntry) {
      if (eid == id::kTrackEntry) {
        // Cleared so that the codec of one track entry cannot be paired with the number of
        // another.
        codec.clear();
        track_marked = false;
      }
      pos = data_at;  // continue with the first child, whatever the size says
    } else {
      // The next element's position comes from this size, so an element that is not entered must
      // have a known one.
      if (size->all_ones) {
        return fail(format_message(i18n::current_language(), "core-webm-opus-packets-1",
                                   {{"id", fmt::format("{:#x}", eid)}}));
      }
      // data_at is at most the file size after the reads above, so the subtraction cannot wrap. An
      // element that runs past the end stops the walk.
      if (size->value > file.size() - data_at) break;
      const ByteView data = file.subspan(data_at, static_cast<std::size_t>(size->value));
      if (eid == id::kCodecId) {
        // EBML strings may end early with null octets (GStreamer's muxer writes one); the
        // value is what precedes the first of them.
        const auto* text = reinterpret_cast<const char*>(data.data());
        codec.assign(text, std::find(text, text + data.size(), '\0'));
      } else if (eid == id::kTrackNumber) {
        track_number = 0;
        for (std::uint8_t b : data) track_number = track_number << 8 | b;
        track_marked = true;
      } else if (eid == id::kCodecPrivate) {
        // Twelve bytes are needed because the pre-skip ends at offset 11.
        if (data.size() >= 12 && starts_with(data, "OpusHead")) pre_skip = le16(data, 10);
      } else if (eid == id::kSimpleBlock || eid == id::kBlock) {
        const auto track = read_vint(data, 0);
        // The payload follows the track number, two time bytes and one flag byte, and must hold at
        // least one byte. Bits 0x06 of the flags mark lacing, several frames in one block; such
        // blocks are skipped, as are blocks met before the Opus track is known.
        if (track && opus_track && track->value == *opus_track && data.size() > track->length + 3 &&
            (data[track->length + 2] & 0x06) == 0) {
          ++packet_count;
          TRY(on_packet(data.subspan(track->length + 3)));
        }
      }
      pos = data_at + static_cast<std::size_t>(size->value);
    }
    // Tested after every element because the number and the codec may come in either order. Once
    // set, the first Opus track stays.
    if (!opus_track && track_marked && codec == "A_OPUS") opus_track = track_number;
  }
  if (!opus_track) return fail(message("core-webm-opus-packets-2"));
  return pre_skip;
}

}  // namespace

Result<WebmOpus> webm_opus_packets(ByteView file) {
  WebmOpus out;
  std::size_t count = 0;
  const PacketSink keep = [&out](ByteView packet) -> Result<void> {
    // The view points into `file`, so the bytes are copied to let the result outlive it.
    out.packets.emplace_back(packet.begin(), packet.end());
    return {};
  };
  out.pre_skip = TRY(walk_webm_opus(file, keep, count));
  return out;
}

namespace {

// The packets of the file's first logical stream, handed to `on_packet` as they are read; the
// result is the pre-skip. A damaged page or a gap in the stream ends the reading; what came before
// stays. An error of `on_packet` ends the reading with it.
Result<std::uint16_t> walk_ogg_opus(ByteView file, const PacketSink& on_packet, std::size_t& packet_count) {
  std::uint16_t pre_skip = 0;
  // Holds the callback's error until the libogg states are cleared. An early return from the loop
  // would skip that cleanup, which C structures do not do for themselves.
  Result<void> stopped_by_sink;
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  ogg_stream_state stream;
  bool stream_ready = false;
  // libogg reads from its own buffer. The whole file goes in at once, so a later request for more
  // data means the end. If the buffer cannot be had, no packet is counted.
  if (char* buf = ogg_sync_buffer(&sync, static_cast<long>(file.size())); buf != nullptr) {
    std::memcpy(buf, file.data(), file.size());
    ogg_sync_wrote(&sync, static_cast<long>(file.size()));
    ogg_page page;
    bool stop = false;
    while (!stop) {
      const int got = ogg_sync_pageout(&sync, &page);
      if (got != 1) break;  // 0: no whole page left; -1: damaged data
      if (!stream_ready) {
        // The first page's serial number chooses the stream; pages with another serial are passed
        // over.
        ogg_stream_init(&stream, ogg_page_serialno(&page));
        stream_ready = true;
      }
      if (ogg_page_serialno(&page) != stream.serialno) continue;
      if (ogg_stream_pagein(&stream, &page) != 0) break;
      ogg_packet packet;
      while (!stop) {
        const int p = ogg_stream_packetout(&stream, &packet);
        if (p == 0) break;
        if (p < 0) {
          stop = true;
          break;
        }
        // The bytes belong to libogg and last only until the next packet or page is asked for, so
        // the callback must use or copy them before it returns.
        const ByteView bytes(packet.packet, static_cast<std::size_t>(packet.bytes));
        // Header packets are known by their prefix, not their position, and are neither counted
        // nor passed on.
        if (starts_with(bytes, "OpusHead")) {
          if (bytes.size() > 11) pre_skip = le16(bytes, 10);
        } else if (!starts_with(bytes, "OpusTags")) {
          ++packet_count;
          stopped_by_sink = on_packet(bytes);
          stop = !stopped_by_sink.has_value();
        }
      }
    }
  }
  // The stream state is uninitialised until a first page has been read, so it may be cleared only
  // then.
  if (stream_ready) ogg_stream_clear(&stream);
  ogg_sync_clear(&sync);
  if (!stopped_by_sink) return std::unexpected(std::move(stopped_by_sink).error());
  return pre_skip;
}

}  // namespace

Result<std::vector<std::int16_t>> decode_voice(ByteView file, std::size_t max_samples) {
  const bool is_webm = file.size() >= 4 && file[0] == 0x1A && file[1] == 0x45 && file[2] == 0xDF && file[3] == 0xA3;
  const bool is_ogg = file.size() >= 4 && starts_with(file, "OggS");
  if (!is_webm && !is_ogg) return fail(message("core-decode-voice-1"));
  // One decoder serves the whole file because Opus carries state from packet to packet, so they
  // must arrive in order.
  auto decoder = TRY(opus_decoder_new());
  // Packets are decoded as they are found, so neither the packets nor the sound of a hostile file
  // pile up: a file of empty packets costs 120 ms of concealment per byte. Past the cap (and the
  // largest pre-skip that could still be cut off) the file is refused.
  std::vector<std::int16_t> out;
  const PacketSink decode = [&decoder, &out, max_samples](ByteView packet) -> Result<void> {
    auto pcm = decode_packet(decoder, packet);
    if (!pcm) return {};  // a damaged packet costs only itself
    // This check keeps out.size() within max_samples + kMaxPreSkip, so the subtraction cannot
    // wrap. With a cap of 48000 samples, up to 113535 may gather before trimming.
    if (pcm->size() > max_samples + kMaxPreSkip - out.size()) return fail(too_long());
    out.insert(out.end(), pcm->begin(), pcm->end());
    return {};
  };
  std::size_t packets = 0;
  const std::uint16_t pre_skip = TRY(is_webm ? walk_webm_opus(file, decode, packets) : walk_ogg_opus(file, decode, packets));
  // Damaged packets count as well, so a file in which none decodes gives an empty result, not this
  // error.
  if (packets == 0) return fail(message("core-decode-voice-2"));
  // The pre-skip may exceed what was decoded; then everything is cut.
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(pre_skip, out.size())));
  // The exact cap, now that the pre-skip is gone: with a pre-skip of 312 and a cap of 48000, 48312
  // decoded samples pass and 48313 do not.
  if (out.size() > max_samples) return fail(too_long());
  return out;
}

std::string format_voice_duration(std::uint64_t samples) {
  // A started second counts as whole: at 48 kHz, 48001 samples show as 0:02. Minutes do not roll
  // over into hours, so an hour shows as 60:00.
  const std::uint64_t s = samples / kSampleRate + (samples % kSampleRate != 0 ? 1 : 0);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

}  // namespace ravik::voice
