/*
 * Checks the writing and decoding of voice messages, comparing produced files byte for byte and
 * counting the samples that come back. Expected WebM files are assembled from small hex and
 * element helpers, so the writer under test never supplies its own reference. Reading is tried on
 * the writer's output, on hand-built WebM variants, on Ogg streams made with libogg, and on files
 * from GStreamer and opusenc. Sample counts follow one rule throughout: the sum of what the
 * packets decode to, less the pre-skip. The fixture sets the language and voice quality before
 * each test, because error texts are compared literally.
 */
#include "core/voice/voice_message.h"

#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <opus.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "core/voice/audio_format.h"
#include "core/voice/mixer.h"
#include "core/voice/opus_codec.h"
#include "external_tool.h"
#include "i18n/i18n.h"
#include "support/shared_data.h"
#include "support/temp_dir.h"
#include "tone_analysis.h"

namespace ravik::voice {
namespace voice_message_test {

namespace fs = std::filesystem;
using I16s = std::vector<std::int16_t>;

Bytes h(std::string_view hex) { return from_hex(hex).value(); }
// The left operand is taken by value and returned, so in a chain of + the growing buffer is moved
// along instead of copied at each step.
Bytes operator+(Bytes a, const Bytes& b) {
  append(a, b);
  return a;
}

// One element with the 8-byte size form, built independently of the writer.
Bytes el(std::string_view id_hex, const Bytes& data) {
  // The leading 0x01 announces a size field of eight bytes in total, and the loop adds the seven
  // value bytes, highest first. Two bytes of data therefore give 01 00 00 00 00 00 00 02.
  Bytes out = h(id_hex);
  out.push_back(0x01);
  for (int i = 6; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(data.size()) >> (8 * i)));
  return out + data;
}
// Takes the second argument as plain characters, not hex. A string literal picks this overload, so
// numeric payloads must go through h(): el("4282", "webm") stores four letters, while h("01")
// stores one byte.
Bytes el(std::string_view id_hex, std::string_view text) { return el(id_hex, to_bytes(text)); }
// An element with an unknown size (one byte, all value bits set).
Bytes unknown(std::string_view id_hex, const Bytes& data) { return h(id_hex) + Bytes{0xFF} + data; }

// The sine is computed for 48000 samples a second and starts at phase zero, so a one-sample tone
// is a single zero.
I16s tone(std::size_t n, double hz = 440.0, double amplitude = 8000.0) {
  I16s out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<std::int16_t>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0) * amplitude);
  }
  return out;
}

// One encoder serves the whole run because Opus carries state from packet to packet. Each packet
// takes exactly kFrameSamples samples, so the tone is generated for a whole number of frames.
std::vector<Bytes> opus_packets(std::size_t count) {
  auto enc = opus_encoder_new().value();
  const I16s samples = tone(count * kFrameSamples);
  std::vector<Bytes> out;
  for (std::size_t p = 0; p < count; ++p) {
    const std::span<const std::int16_t> chunk(samples.data() + p * kFrameSamples, kFrameSamples);
    out.push_back(encode(enc, bytes_of(chunk)).value());
  }
  return out;
}

// Asks a fresh encoder for its delay in samples. Tests that compare fixed bytes assert that this
// is 312 first, so a codec with another delay is reported as such and not as a puzzling hex
// difference.
std::uint16_t lookahead() {
  auto enc = opus_encoder_new().value();
  opus_int32 v = 0;
  opus_encoder_ctl(enc.codec.get(), OPUS_GET_LOOKAHEAD(&v));
  return static_cast<std::uint16_t>(v);
}

// The stream is closed on return, so the data has been written out before a test starts an
// external program on the file.
void write_file(const fs::path& p, ByteView data) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Counts overlapping matches too, since the search resumes one byte after each hit. It looks at
// raw bytes and does not parse elements, so a short needle could also match inside Opus data; the
// callers add sizes or neighbouring ids to make theirs distinctive.
std::size_t count_of(ByteView hay, const Bytes& needle) {
  std::size_t n = 0;
  for (auto it = hay.begin(); (it = std::search(it, hay.end(), needle.begin(), needle.end())) != hay.end(); ++it) ++n;
  return n;
}

// A missing tool fails the test instead of skipping it. ADD_FAILURE lets the function go on, which
// it must because it returns a value, so the bare name is handed back as a stand-by path.
fs::path need_tool(const std::string& name, const std::string& package) {
  auto p = testing::find_program(name);
  if (!p) ADD_FAILURE() << name << " is missing: install " << package << " (scripts/setup.sh does)";
  return p.value_or(fs::path(name));
}

class VoiceMessageTest : public ::testing::Test {
 protected:
  // Decoder errors are matched against their English wording, and the quality is pinned so that no
  // test runs with a value left behind by another.
  void SetUp() override {
    i18n::set_language("en");
    set_voice_quality(1);
  }
};

// Shared by the expected output of the writer and by the hand-built inputs for the reader, so a
// change here affects both kinds of test.
const Bytes kEbmlHeader =
    el("1A45DFA3", el("4286", h("01")) + el("42F7", h("01")) + el("42F2", h("04")) + el("42F3", h("08")) +
                       el("4282", "webm") + el("4287", h("04")) + el("4285", h("02")));

// The encoder delay of 312 samples appears twice and must stay consistent: as 3801, low byte
// first, in the OpusHead data, and as 632ea0, which is 6,500,000 ns or 312 / 48000 s. The value
// 40e77... is 48000 as a big-endian double.
Bytes expected_tracks() {
  return el("1654AE6B",
            el("AE", el("D7", h("01")) + el("73C5", h("01")) + el("83", h("02")) + el("86", "A_OPUS") +
                         el("63A2", to_bytes("OpusHead") + h("0101" "3801" "80bb0000" "0000" "00")) +
                         el("56AA", h("632ea0")) + el("56BB", h("04c4b400")) +
                         el("E1", el("B5", h("40e7700000000000")) + el("9F", h("01")))));
}

// The duration is the hex of an 8-byte big-endian double, counted in units of 0f4240 = 1,000,000
// ns, that is in milliseconds. One 20 ms packet gives 20.0, or 4034000000000000.
Bytes expected_info(std::string_view duration_hex) {
  return el("1549A966", el("2AD7B1", h("0f4240")) + el("4D80", "ravik") + el("5741", "ravik") +
                            el("4489", h(duration_hex)));
}

// Covers ids of one to four bytes. An id is written without leading zero bytes, while the size
// keeps its full eight bytes even when the payload is empty.
TEST_F(VoiceMessageTest, EbmlElementsUseTheirIdBytesAndAnEightByteSize) {
  EXPECT_EQ(to_hex(ebml_element(0xAE, h("0102"))), "ae01000000000000020102");
  EXPECT_EQ(to_hex(ebml_element(0x4489, {})), "44890100000000000000");
  EXPECT_EQ(to_hex(ebml_element(0x2AD7B1, h("ff"))), "2ad7b10100000000000001ff");
  EXPECT_EQ(to_hex(ebml_element(0x1A45DFA3, {})), "1a45dfa30100000000000000");
}

// Writing no samples succeeds, with a zero duration and the track list still in place. Decoding
// that same file is an error, so callers cannot take a successful write as proof that there is
// something to play.
TEST_F(VoiceMessageTest, AnEmptyRecordingIsACompleteFileWithoutClusters) {
  ASSERT_EQ(lookahead(), 312) << "the layout below assumes the codec's usual lookahead";
  auto file = write_voice_webm({});
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(to_hex(*file), to_hex(kEbmlHeader + el("18538067", expected_info("0000000000000000") + expected_tracks())));
  auto decoded = decode_voice(*file);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().text(), "the voice message has no sound");
}

TEST_F(VoiceMessageTest, OneFrameGivesExactlyTheTabledLayout) {
  ASSERT_EQ(lookahead(), 312);
  const I16s samples = tone(960);
  // A fresh encoder given the same 960 samples has to produce the same packet as the one inside
  // the writer, which is what allows an exact comparison of the file.
  auto enc = opus_encoder_new().value();
  const Bytes packet = encode(enc, bytes_of(samples)).value();
  auto file = write_voice_webm(samples);
  ASSERT_TRUE(file);
  // The block header is 81 for track 1, two bytes of time relative to the cluster, and the flag
  // byte 80. The packet follows directly.
  const Bytes cluster = el("1F43B675", el("E7", h("00")) + el("A3", h("81000080") + packet));
  EXPECT_EQ(to_hex(*file),
            to_hex(kEbmlHeader + el("18538067", expected_info("4034000000000000") + expected_tracks() + cluster)));
}

// A partly filled last frame still becomes a whole packet, so 961 samples make two packets and 40
// ms. The decoded length follows the packets and not the input: 2 * 960 - 312 = 1608 samples, and
// a single input sample comes back as 648.
TEST_F(VoiceMessageTest, PacketCountsAndDurations) {
  struct Case {
    std::size_t samples;
    std::size_t packets;
    const char* duration_hex;
  };
  const Case cases[] = {
      {1, 1, "4034000000000000"},    // 20.0
      {960, 1, "4034000000000000"},  // 20.0
      {961, 2, "4044000000000000"},  // 40.0
      {1920, 2, "4044000000000000"},
  };
  for (const auto& c : cases) {
    auto file = write_voice_webm(tone(c.samples));
    ASSERT_TRUE(file);
    auto packets = webm_opus_packets(*file);
    ASSERT_TRUE(packets);
    EXPECT_EQ(packets->packets.size(), c.packets) << c.samples;
    EXPECT_EQ(packets->pre_skip, 312);
    EXPECT_EQ(count_of(*file, el("4489", h(c.duration_hex))), 1U) << c.samples;
    auto decoded = decode_voice(*file);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), c.packets * 960 - 312) << c.samples;
  }
}

// 251 packets are the smallest recording that needs a second cluster. Cluster times use as few
// bytes as the value needs, one for 0 and two for 5000, so the two search patterns differ in
// length.
TEST_F(VoiceMessageTest, ClustersHold250PacketsEach) {
  auto file = write_voice_webm(tone(251 * 960));
  ASSERT_TRUE(file);
  EXPECT_EQ(count_of(*file, h("1f43b675")), 2U);
  // The second cluster: Timecode 5000 (13 88), then its first block at relative time 0.
  const Bytes second = h("e7") + h("01000000000000021388") + h("a3");
  EXPECT_EQ(count_of(*file, second), 1U);
  EXPECT_EQ(count_of(*file, h("e7") + h("010000000000000100") + h("a3")), 1U);
  const auto at = std::search(file->begin(), file->end(), second.begin(), second.end());
  ASSERT_NE(at, file->end());
  // The pattern ends with the block's id, so eight more bytes, the size field, are skipped to
  // reach the four-byte block header.
  EXPECT_EQ(to_hex(ByteView(&*(at + static_cast<std::ptrdiff_t>(second.size()) + 8), 4)), "81000080");
  // The last block of the first cluster sits at 249 x 20 ms.
  EXPECT_EQ(count_of(*file, h("81" "1374" "80")), 1U);
  auto decoded = decode_voice(*file);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), 251U * 960 - 312);
}

// Opus is lossy, so pitch and loudness are compared instead of samples. 48000 samples fill exactly
// 50 frames, which leaves no padding to allow for.
TEST_F(VoiceMessageTest, RoundTripKeepsTheTone) {
  const I16s samples = tone(48000);
  auto file = write_voice_webm(samples);
  ASSERT_TRUE(file);
  auto decoded = decode_voice(*file);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 50U * 960 - 312);
  EXPECT_NEAR(testing::peak_frequency(*decoded), 440.0, 5.0);
  // Leaves out 4800 samples (100 ms) at either end, where the codec starts up and the recording
  // stops. A sine of amplitude 8000 has an RMS level of 8000 / sqrt(2), about 5657, and a tenth of
  // that is tolerated.
  const std::span<const std::int16_t> steady(decoded->data() + 4800, decoded->size() - 9600);
  EXPECT_NEAR(rms_level(steady), 8000.0 / std::sqrt(2.0), 0.1 * 5657.0);
}

// An independent demuxer and decoder read the file here, so a mistake shared by our own writer and
// reader would still show.
TEST_F(VoiceMessageTest, GStreamerReadsAWrittenFileAsOneOpusTrackOfTheRightLength) {
  const auto gst = need_tool("gst-launch-1.0", "gstreamer1.0-tools");
  ravik::testing::TempDir dir;
  const fs::path webm = dir.path() / "voice.webm";
  const fs::path raw = dir.path() / "voice.raw";
  write_file(webm, write_voice_webm(tone(50 * 960)).value());
  // The output caps fix 16-bit mono at 48000 Hz, so that half the byte count below is the number
  // of samples. The debug level makes the demuxer log its pads, which is the only source for the
  // track check.
  const auto run = testing::run_tool(
      {gst.string(), "filesrc", "location=" + webm.string(), "!", "matroskademux", "!", "opusdec", "!",
       "audio/x-raw,format=S16LE,channels=1,rate=48000", "!", "filesink", "location=" + raw.string()},
      dir.path() / "gst.log", {"GST_DEBUG=matroskademux:4", "GST_DEBUG_NO_COLOR=1"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // The demuxer logs "Adding pad 'audio_0' with caps audio/x-opus, ..." once per track.
  std::vector<std::string> pads;
  const std::string marker = "Adding pad '";
  for (auto at = run.output.find(marker); at != std::string::npos; at = run.output.find(marker, at + 1)) {
    const auto line_end = run.output.find('\n', at);
    const std::string line = run.output.substr(at + marker.size(), line_end - at - marker.size());
    const auto quote = line.find('\'');
    const auto caps_at = line.find("with caps ");
    // If no comma follows, the end is npos and the substring below runs to the end of the line. A
    // line without caps gives npos here as well and is dropped by the next check.
    const auto caps_end = line.find(',', caps_at);
    if (quote == std::string::npos || caps_at == std::string::npos) continue;
    // The 10 is the length of "with caps ", so only the media type up to the first comma is kept.
    pads.push_back(line.substr(0, quote) + " " + line.substr(caps_at + 10, caps_end - caps_at - 10));
  }
  // Comparing the complete list also proves that there is no second track.
  EXPECT_EQ(pads, (std::vector<std::string>{"audio_0 audio/x-opus"})) << run.output;
  const Bytes pcm = ravik::testing::read_file_bytes(raw);
  // 50 packets of 20 ms less the codec delay that the demuxer announces to the decoder.
  EXPECT_EQ(pcm.size() / 2, 50U * 960 - 312) << run.output;
  EXPECT_NEAR(testing::peak_frequency(samples_of(pcm)), 440.0, 5.0);
}


// The RIFF length counts what follows its own field: 4 bytes of "WAVE", 24 of format chunk and 8
// of data header make 36, plus the samples. For 48000 samples data_len is 96000 and the RIFF
// length 96036. The byte rate is 48000 * 2 = 96000.
Bytes wav_mono_48k(const I16s& samples) {
  auto le32 = [](std::uint32_t v) {
    return Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
                 static_cast<std::uint8_t>(v >> 24)};
  };
  const auto data_len = static_cast<std::uint32_t>(samples.size() * 2);
  return to_bytes("RIFF") + le32(36 + data_len) + to_bytes("WAVEfmt ") + le32(16) + h("0100" "0100") + le32(48000) +
         le32(96000) + h("0200" "1000") + to_bytes("data") + le32(data_len) + bytes_of(samples);
}

TEST_F(VoiceMessageTest, OggOpusFromOpusencDecodes) {
  const auto opusenc = need_tool("opusenc", "opus-tools");
  ravik::testing::TempDir dir;
  write_file(dir.path() / "in.wav", wav_mono_48k(tone(48000)));
  const auto run = testing::run_tool(
      {opusenc.string(), "--quiet", (dir.path() / "in.wav").string(), (dir.path() / "out.opus").string()},
      dir.path() / "opusenc.log");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const Bytes file = ravik::testing::read_file_bytes(dir.path() / "out.opus");
  // Makes sure that the tool wrote an Ogg file, so that what is tested next is the Ogg reader.
  ASSERT_TRUE(file.size() > 4 && as_text(ByteView(file).first(4)) == "OggS");
  auto decoded = decode_voice(file);
  ASSERT_TRUE(decoded) << decoded.error().text();
  // Whole packets less the pre-skip: at least the input, at most a few frames of padding more.
  EXPECT_GE(decoded->size(), 48000U);
  EXPECT_LE(decoded->size(), 48000U + 3 * 960);
  EXPECT_NEAR(testing::peak_frequency(*decoded), 440.0, 5.0);
  // The window ends at sample 43200, well before the end of the 48000 input samples, so the
  // encoder's padding cannot lower the measured level.
  const std::span<const std::int16_t> steady(decoded->data() + 4800, 38400);
  EXPECT_NEAR(rms_level(steady), 8000.0 / std::sqrt(2.0), 0.1 * 5657.0);
}

TEST_F(VoiceMessageTest, WebmFromGStreamerWithUnknownSizesDecodes) {
  const auto gst = need_tool("gst-launch-1.0", "gstreamer1.0-tools");
  ravik::testing::TempDir dir;
  const fs::path webm = dir.path() / "gst.webm";
  // A live-style file: Segment and Clusters of unknown size, Tags before Info.
  const auto run = testing::run_tool({gst.string(), "-q", "audiotestsrc", "num-buffers=50", "samplesperbuffer=960",
                                      "freq=440", "!", "audio/x-raw,rate=48000,channels=1", "!", "opusenc", "!",
                                      "webmmux", "streamable=true", "!", "filesink", "location=" + webm.string()},
                                     dir.path() / "gst.log");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const Bytes file = ravik::testing::read_file_bytes(webm);
  // Without this check the test could pass on an ordinary file with known sizes. This is the
  // eight-byte form of an unknown size; the unknown() helper covers the one-byte form.
  ASSERT_EQ(count_of(file, h("18538067" "01ffffffffffffff")), 1U) << "expected an unknown-size Segment";
  auto decoded = decode_voice(file);
  ASSERT_TRUE(decoded) << decoded.error().text();
  // The input is 50 * 960 = 48000 samples. The bounds allow for up to a frame lost to the pre-skip
  // and up to two frames of padding.
  EXPECT_GE(decoded->size(), 48000U - 960);
  EXPECT_LE(decoded->size(), 48000U + 2 * 960);
  EXPECT_NEAR(testing::peak_frequency(*decoded), 440.0, 5.0);
}

// A WebM file made of the given track entries and clusters, from the element builders above.
Bytes webm(const Bytes& tracks_content, const Bytes& after_tracks, bool unknown_sizes = false) {
  // The Info element carries no duration, so the decoder has to find the length from the packets
  // alone.
  const Bytes info = el("1549A966", el("2AD7B1", h("0f4240")));
  const Bytes body = info + el("1654AE6B", tracks_content) + after_tracks;
  // The flag affects only the Segment. Clusters have a flag of their own in cluster(), and a
  // live-style file needs both.
  return kEbmlHeader + (unknown_sizes ? unknown("18538067", body) : el("18538067", body));
}
// The pre-skip is given low byte first and defaults to zero, so expected lengths are whole packets
// unless a case sets it. The order of number and codec id can be swapped because a reader may not
// rely on either coming first.
Bytes opus_entry(std::string_view number_hex, bool number_first = true, std::string_view pre_skip_hex = "0000") {
  const Bytes head = el("63A2", to_bytes("OpusHead") + h("0101") + h(pre_skip_hex) + h("80bb0000000000"));
  const Bytes number = el("D7", h(number_hex));
  const Bytes codec = el("86", "A_OPUS");
  return el("AE", (number_first ? number + codec : codec + number) + head);
}
// The track number is a one-byte variable-length integer, so it must stay below 127. The relative
// time is always zero: blocks are told apart by their order in the file, not by time. Id A3 is a
// block standing directly in the cluster, A1 one inside a block group.
Bytes block(std::uint8_t track, const Bytes& packet, std::uint8_t flags = 0x80, std::string_view id_hex = "A3") {
  return el(id_hex, Bytes{static_cast<std::uint8_t>(0x80 | track), 0x00, 0x00, flags} + packet);
}
Bytes cluster(const Bytes& blocks, bool unknown_size = false) {
  const Bytes content = el("E7", h("00")) + blocks;
  return unknown_size ? unknown("1F43B675", content) : el("1F43B675", content);
}

// Each case is a layout that our own writer does not produce. The packets are real Opus frames of
// 960 samples, so the decoded length tells how many blocks were accepted.
TEST_F(VoiceMessageTest, WebmVariantsOfOtherWriters) {
  const auto p = opus_packets(4);
  const Bytes four = block(1, p[0]) + block(1, p[1]) + block(1, p[2]) + block(1, p[3]);
  struct Case {
    const char* what;
    Bytes file;
    std::size_t samples;  // decoded, or 0 with `error`
    const char* error;
  };
  // The pre-skip e001 is 0x01e0 = 480, which leaves 3840 - 480 = 3360 samples. Flags 82, 84 and 86
  // cover the three lacing modes, whose blocks are ignored. In the case of two Opus tracks, number
  // 2 is listed first, so only its block counts, although track 1 comes first in the cluster. The
  // packets 03 and ff both announce a frame count byte that is not there, so Opus rejects them,
  // yet the good packet between them still plays.
  const Case cases[] = {
      {"plain", webm(opus_entry("01"), cluster(four)), 4 * 960, nullptr},
      {"unknown-size segment and clusters", webm(opus_entry("01"), cluster(four, true), true), 4 * 960, nullptr},
      {"track number after codec id", webm(opus_entry("01", false), cluster(four)), 4 * 960, nullptr},
      {"pre-skip honoured", webm(opus_entry("01", true, "e001"), cluster(four)), 4 * 960 - 480, nullptr},
      {"blocks inside block groups", webm(opus_entry("01"), cluster(el("A0", block(1, p[0], 0x00, "A1")) + block(1, p[1]))),
       2 * 960, nullptr},
      {"known-size tags and void are stepped over",
       webm(opus_entry("01"), el("1254C367", h("0102")) + el("EC", h("000000")) + cluster(four)), 4 * 960, nullptr},
      {"unknown-size tags", webm(opus_entry("01"), unknown("1254C367", h("0102")) + cluster(four)), 0,
       "WebM: unknown size of element 0x1254c367"},
      {"no opus track", webm(el("AE", el("D7", h("01")) + el("86", "A_VORBIS")), cluster(four)), 0,
       "WebM: no Opus track"},
      {"codec id ended by null octets", webm(el("AE", el("D7", h("01")) + el("86", to_bytes("A_OPUS") + h("0000"))),
                                             cluster(four)),
       4 * 960, nullptr},
      {"codec id with more after a null", webm(el("AE", el("D7", h("01")) + el("86", to_bytes("A_OPUS") + h("00") + to_bytes("X"))),
                                               cluster(four)),
       4 * 960, nullptr},
      {"codec id that only starts like opus", webm(el("AE", el("D7", h("01")) + el("86", "A_OPUSX")), cluster(four)), 0,
       "WebM: no Opus track"},
      {"codec without a track number", webm(el("AE", el("86", "A_OPUS")), cluster(four)), 0, "WebM: no Opus track"},
      {"only laced blocks",
       webm(opus_entry("01"), cluster(block(1, p[0], 0x82) + block(1, p[1], 0x84) + block(1, p[2], 0x86))), 0,
       "the voice message has no sound"},
      {"blocks with no packet bytes", webm(opus_entry("01"), cluster(block(1, {}) + block(1, {}))), 0,
       "the voice message has no sound"},
      {"other tracks' blocks skipped",
       webm(el("AE", el("D7", h("01")) + el("86", "A_VORBIS")) + opus_entry("02"),
            cluster(block(1, p[0]) + block(2, p[1]) + block(1, p[2]))),
       960, nullptr},
      {"the first opus track wins", webm(opus_entry("02") + opus_entry("01"), cluster(block(1, p[0]) + block(2, p[1]))),
       960, nullptr},
      {"tracks without clusters", webm(opus_entry("01"), {}), 0, "the voice message has no sound"},
      {"undecodable packets skipped",
       webm(opus_entry("01"), cluster(block(1, h("03")) + block(1, p[0]) + block(1, h("ff")))), 960, nullptr},
  };
  for (const auto& c : cases) {
    auto decoded = decode_voice(c.file);
    if (c.error != nullptr) {
      ASSERT_FALSE(decoded) << c.what << " " << (decoded ? decoded->size() : 0);
      EXPECT_EQ(decoded.error().text(), c.error) << c.what;
    } else {
      ASSERT_TRUE(decoded) << c.what << ": " << decoded.error().text();
      EXPECT_EQ(decoded->size(), c.samples) << c.what;
    }
  }
}

TEST_F(VoiceMessageTest, BlocksAheadOfTheTrackListDoNotCount) {
  const auto p = opus_packets(2);
  // A cluster placed before Tracks: its block comes before the Opus track is known.
  const Bytes info = el("1549A966", el("2AD7B1", h("0f4240")));
  // Put together by hand because webm() places the track list before the clusters. Of the two
  // blocks only the one after Tracks is decoded, hence 960 samples.
  const Bytes file =
      kEbmlHeader + el("18538067", info + cluster(block(1, p[0])) + el("1654AE6B", opus_entry("01")) + cluster(block(1, p[1])));
  auto decoded = decode_voice(file);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), 960U);
}

// The format is recognised from its first four bytes, so shorter input is refused even when it
// begins correctly: 1a45df and "Ogg" each lack one byte, and 1a45dfa2 is wrong in its last.
TEST_F(VoiceMessageTest, UnknownFormatsAreRefused) {
  for (const Bytes& file : {Bytes{}, h("1a45df"), to_bytes("RIFF....WAVE"), to_bytes("Ogg"), h("1a45dfa2")}) {
    auto decoded = decode_voice(file);
    ASSERT_FALSE(decoded) << to_hex(file);
    EXPECT_EQ(decoded.error().text(), "unknown voice message format (neither WebM nor Ogg)");
  }
}

TEST_F(VoiceMessageTest, ATruncatedWebmDecodesUpToTheCut) {
  const Bytes file = write_voice_webm(tone(10 * 960)).value();
  // The 12 is the Segment's four id bytes and eight size bytes. expected_info is used only for its
  // length, which is the same for any duration, so it does not matter that 20.0 is not this
  // recording's value.
  const std::size_t tracks_end = kEbmlHeader.size() + 12 + expected_info("4034000000000000").size() + expected_tracks().size();
  std::size_t last = 0;
  for (std::size_t cut = 0; cut <= file.size(); ++cut) {
    auto decoded = decode_voice(ByteView(file).first(cut));
    if (cut < 4) {
      ASSERT_FALSE(decoded);
      continue;
    }
    if (cut < tracks_end) {
      // Without the whole track list there is no Opus track yet.
      ASSERT_FALSE(decoded) << cut;
      continue;
    }
    // The track list is complete from here on, but until the first block has arrived whole there
    // is nothing to decode.
    if (!decoded) {
      EXPECT_EQ(decoded.error().text(), "the voice message has no sound") << cut;
      continue;
    }
    EXPECT_GE(decoded->size(), last) << cut;  // a longer file never yields less
    last = decoded->size();
  }
  // The loop includes the uncut file, so the last result must be the full length, 9288 samples.
  EXPECT_EQ(last, 10U * 960 - 312);
}

// Ogg Opus made with libogg: identification and comment headers, then the packets.
Bytes ogg_file(const std::vector<Bytes>& audio, const Bytes& head, bool tags = true) {
  ogg_stream_state os;
  ogg_stream_init(&os, 1234);
  Bytes out;
  auto flush_pages = [&](bool force) {
    ogg_page page;
    while (force ? ogg_stream_flush(&os, &page) : ogg_stream_pageout(&os, &page)) {
      // A page points into buffers owned by the stream, so its header and body are copied out
      // before the next libogg call.
      out.insert(out.end(), page.header, page.header + page.header_len);
      out.insert(out.end(), page.body, page.body + page.body_len);
    }
  };
  std::int64_t packetno = 0;
  auto put = [&](const Bytes& data, bool bos, bool eos, std::int64_t granule) {
    ogg_packet p{};
    // libogg takes a non-const pointer but only copies the packet's bytes into the stream. The
    // cast is therefore harmless, and callers may pass temporaries.
    p.packet = const_cast<unsigned char*>(data.data());
    p.bytes = static_cast<long>(data.size());
    p.b_o_s = bos ? 1 : 0;
    p.e_o_s = eos ? 1 : 0;
    p.granulepos = granule;
    p.packetno = packetno++;
    ogg_stream_packetin(&os, &p);
  };
  put(head, true, false, 0);
  // Forces the identification header onto a page of its own, as Ogg Opus demands; the comment
  // header gets the same treatment below.
  flush_pages(true);
  if (tags) {
    // A length of five, low byte first, the vendor name "ravik", and a count of zero comments.
    put(to_bytes("OpusTags") + h("0500000072617669" "6b00000000"), false, false, 0);
    flush_pages(true);
  }
  for (std::size_t i = 0; i < audio.size(); ++i) {
    // The position is the sample count at the end of the packet, assuming 960 samples each: 2880
    // for the third. The tests with longer, empty packets keep this step too, so their expected
    // lengths rest on the packets and not on these positions.
    put(audio[i], false, i + 1 == audio.size(), static_cast<std::int64_t>((i + 1) * 960));
    if (i % 5 == 4) flush_pages(true);  // several pages, so a damaged one can be found
  }
  // Writes out a last group of fewer than five packets; when the loop has just flushed, nothing is
  // left and no page is added.
  flush_pages(true);
  ogg_stream_clear(&os);
  return out;
}
Bytes opus_head_bytes(std::string_view pre_skip_hex) {
  return to_bytes("OpusHead") + h("0101") + h(pre_skip_hex) + h("80bb0000000000");
}

TEST_F(VoiceMessageTest, OggHeadersAreNotAudioAndThePreSkipIsHonoured) {
  const auto p = opus_packets(10);
  struct Case {
    const char* what;
    Bytes file;
    std::size_t samples;
  };
  // The pre-skip is stored low byte first: 3801 is 312 and 6400 is 100. The short header breaks
  // off after one byte of the field, so nothing is skipped. Without a comment header the first
  // audio packet must not be dropped in its place. A pre-skip of ffff = 65535 exceeds the 960
  // samples and gives an empty result that still counts as success.
  const Case cases[] = {
      {"pre-skip 312", ogg_file(p, opus_head_bytes("3801")), 10 * 960 - 312},
      {"pre-skip 0", ogg_file(p, opus_head_bytes("0000")), 10 * 960},
      {"no comment header", ogg_file(p, opus_head_bytes("6400"), false), 10 * 960 - 100},
      {"a short identification header has no pre-skip", ogg_file(p, to_bytes("OpusHead") + h("0101" "38")), 10 * 960},
      {"pre-skip longer than the audio", ogg_file({p[0]}, opus_head_bytes("ffff")), 0},
  };
  for (const auto& c : cases) {
    auto decoded = decode_voice(c.file);
    ASSERT_TRUE(decoded) << c.what << ": " << decoded.error().text();
    EXPECT_EQ(decoded->size(), c.samples) << c.what;
  }
  // Here there are no audio packets at all, which is an error, unlike audio that the pre-skip
  // swallows completely.
  auto headers_only = decode_voice(ogg_file({}, opus_head_bytes("3801")));
  ASSERT_FALSE(headers_only);
  EXPECT_EQ(headers_only.error().text(), "the voice message has no sound");
}

TEST_F(VoiceMessageTest, ADamagedOrTruncatedOggKeepsWhatCameBefore) {
  const auto p = opus_packets(20);
  const Bytes file = ogg_file(p, opus_head_bytes("0000"));
  // Pages: head, tags, then four of five packets each. Damage the last page's body.
  Bytes damaged = file;
  // The third byte from the end lies in the last page's body. The page checksum no longer matches,
  // so the whole page with its five packets is lost, and 15 of 20 remain.
  damaged[damaged.size() - 3] ^= 0x55;
  auto got = decode_voice(damaged);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size(), 15U * 960);
  std::size_t last = 0;
  // Starts at four bytes, the least that identifies an Ogg file. Steps of seven may miss the full
  // length, which is why the whole file is decoded separately at the end.
  for (std::size_t cut = 4; cut <= file.size(); cut += 7) {
    auto decoded = decode_voice(ByteView(file).first(cut));
    if (!decoded) {
      EXPECT_EQ(decoded.error().text(), "the voice message has no sound") << cut;
      continue;
    }
    EXPECT_GE(decoded->size(), last) << cut;
    last = decoded->size();
  }
  EXPECT_EQ(decode_voice(file).value().size(), 20U * 960);
}

// The limit has to apply to decoded samples, because empty packets cost almost no file space yet
// decode to long stretches of sound.
TEST_F(VoiceMessageTest, DecodedSoundIsCappedAtTheLongestOwnRecordingWithAMargin) {
  ASSERT_GE(kMaxVoiceSamples, 600U * 48000);
  // An empty packet decodes to 120 ms of concealment; a TOC byte alone to one frame of it.
  auto decoder = opus_decoder_new().value();
  const std::size_t per_empty = decode_packet(decoder, {}).value().size();
  ASSERT_EQ(per_empty, 5760U);
  const Bytes toc_only = h("18");  // SILK, 60 ms, one frame of no bytes
  // Measured instead of assumed, so the WebM cases below work out their packet counts from what
  // the decoder really returns.
  const std::size_t per_toc = decode_packet(decoder, toc_only).value().size();
  ASSERT_GT(per_toc, 0U);
  const std::string too_long = "the voice message is too long (over 11 minutes)";

  // The edges, against a cap of ten empty packets.
  const std::size_t cap = 10 * per_empty;
  // Used with the one-byte packet, since WebM blocks without packet bytes are skipped and would
  // never reach the cap.
  const auto webm_of = [](std::size_t count, const Bytes& packet) {
    Bytes blocks;
    for (std::size_t i = 0; i < count; ++i) append(blocks, block(1, packet));
    return webm(opus_entry("01"), cluster(blocks));
  };
  struct Case {
    const char* what;
    Bytes file;
    std::size_t samples;  // 0: refused as too long
  };
  // The cap is 10 * 5760 = 57600 samples and is inclusive. It applies after the pre-skip: 8016 is
  // 0x1680 = 5760, so eleven packets come down to exactly 57600 and pass, while 7f16 is 5759 and
  // leaves 57601, one too many.
  const Case cases[] = {
      {"empty packets up to the cap", ogg_file(std::vector<Bytes>(10), opus_head_bytes("0000")), cap},
      {"one empty packet more", ogg_file(std::vector<Bytes>(11), opus_head_bytes("0000")), 0},
      {"one more, cut off again by the pre-skip", ogg_file(std::vector<Bytes>(11), opus_head_bytes("8016")), cap},
      {"one more and a pre-skip short of it", ogg_file(std::vector<Bytes>(11), opus_head_bytes("7f16")), 0},
      {"far more empty packets", ogg_file(std::vector<Bytes>(10'000), opus_head_bytes("0000")), 0},
      {"webm of empty frames up to the cap", webm_of(cap / per_toc, toc_only), cap / per_toc * per_toc},
      {"webm of empty frames past the cap", webm_of(cap / per_toc + 1, toc_only), 0},
  };
  for (const auto& c : cases) {
    auto decoded = decode_voice(c.file, cap);
    if (c.samples == 0) {
      ASSERT_FALSE(decoded) << c.what << ": " << decoded->size();
      EXPECT_EQ(decoded.error().text(), too_long) << c.what;
    } else {
      ASSERT_TRUE(decoded) << c.what << ": " << decoded.error().text();
      EXPECT_EQ(decoded->size(), c.samples) << c.what;
    }
  }

  // The real cap: whole packets fill it exactly, and a small file of a hundred thousand empty
  // packets (over three hours of concealment) is refused.
  const std::size_t fit = kMaxVoiceSamples / per_empty;
  // The next check expects exactly the maximum, which works only if the cap is a whole number of
  // empty packets.
  ASSERT_EQ(fit * per_empty, kMaxVoiceSamples);
  auto longest = decode_voice(ogg_file(std::vector<Bytes>(fit), opus_head_bytes("0000")));
  ASSERT_TRUE(longest) << longest.error().text();
  EXPECT_EQ(longest->size(), kMaxVoiceSamples);
  const Bytes flood = ogg_file(std::vector<Bytes>(100'000), opus_head_bytes("0000"));
  // Five empty packets share a page of 27 header bytes and 5 length bytes, so 20,000 pages come to
  // about 640,000 bytes. A limit on file size alone would hardly notice such a file.
  ASSERT_LT(flood.size(), 1U << 20);
  auto refused = decode_voice(flood);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), too_long);
}

// A started second counts in full, so 48001 samples show as 0:02 and only zero samples as 0:00.
// Minutes are not carried into hours: 6000 seconds read 100:00.
TEST(FormatVoiceDuration, RoundsUpToWholeSeconds) {
  struct Case {
    std::uint64_t samples;
    const char* want;
  };
  const Case cases[] = {
      {0, "0:00"},         {1, "0:01"},          {47999, "0:01"},          {48000, "0:01"},
      {48001, "0:02"},     {59 * 48000, "0:59"}, {60 * 48000, "1:00"},     {61 * 48000 + 1, "1:02"},
      {3600 * 48000, "60:00"}, {6000 * 48000ULL, "100:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_voice_duration(c.samples), c.want) << c.samples;
}

}  // namespace voice_message_test
}  // namespace ravik::voice
