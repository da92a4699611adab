#include "core/rtc/sample_builder.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace ravik::rtc {
namespace sample_builder_test {

// A packet of frame `ts` whose VP8 bytes are `body`, with our one-byte descriptor.
RtpPacket packet(std::uint16_t seq, std::uint32_t ts, bool start, bool marker, Bytes body) {
  RtpPacket p;
  p.payload_type = 96;
  p.sequence = seq;
  p.timestamp = ts;
  p.marker = marker;
  p.ssrc = 7;
  p.payload.push_back(start ? 0x10 : 0x00);
  p.payload.insert(p.payload.end(), body.begin(), body.end());
  return p;
}

std::vector<Sample> drain(Vp8SampleBuilder& b) {
  std::vector<Sample> out;
  while (auto s = b.pop()) out.push_back(std::move(*s));
  return out;
}

TEST(Vp8Payload, DescriptorsOfEveryShapeAreSkipped) {
  struct Case {
    Bytes payload;
    bool ok;
    bool start;
    Bytes data;
  };
  const Case cases[] = {
      {{0x10, 0xAA}, true, true, {0xAA}},
      {{0x00, 0xAA}, true, false, {0xAA}},
      {{0x11, 0xAA}, true, false, {0xAA}},                          // partition 1 starts no frame
      {{0x90, 0x80, 0x05, 0xAA}, true, true, {0xAA}},               // 7-bit picture id
      {{0x90, 0x80, 0x85, 0x01, 0xAA}, true, true, {0xAA}},         // 15-bit picture id
      {{0x90, 0xF0, 0x85, 0x01, 0x02, 0x03, 0xAA}, true, true, {0xAA}},  // id, TL0PICIDX, TID
      {{0x90, 0x80}, false, false, {}},                             // picture id cut off
      {{0x90}, false, false, {}},
      {{}, false, false, {}},
      {{0x10}, true, true, {}},
  };
  for (const auto& c : cases) {
    auto got = parse_vp8_payload(c.payload);
    ASSERT_EQ(got.has_value(), c.ok) << c.payload.size();
    if (!got) continue;
    EXPECT_EQ(got->frame_start, c.start);
    EXPECT_EQ(Bytes(got->data.begin(), got->data.end()), c.data);
  }
}

TEST(Vp8SampleBuilder, ReorderedPacketsMakeWholeFramesInOrderAcrossTheSequenceWrap) {
  Vp8SampleBuilder b(128, 45000);
  // Two frames of two packets, the numbers wrapping from 65535 to 0, arriving shuffled.
  b.push(packet(65535, 3000, false, true, {2}));
  EXPECT_TRUE(drain(b).empty());
  b.push(packet(65534, 3000, true, false, {1}));
  auto first = drain(b);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].data, (Bytes{1, 2}));
  EXPECT_EQ(first[0].timestamp, 3000u);
  EXPECT_EQ(first[0].dropped_before, 0u);
  b.push(packet(1, 6000, false, true, {4}));
  b.push(packet(0, 6000, true, false, {3}));
  auto second = drain(b);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].data, (Bytes{3, 4}));
  EXPECT_EQ(second[0].dropped_before, 0u);
}

TEST(Vp8SampleBuilder, AFrameWithALostPacketIsGivenUpAfterTheLatenessLimitAndCounted) {
  Vp8SampleBuilder b(128, 45000);
  b.push(packet(10, 0, true, true, {1}));
  ASSERT_EQ(drain(b).size(), 1u);
  // Frame at 3000 loses its middle packet 12.
  b.push(packet(11, 3000, true, false, {2}));
  b.push(packet(13, 3000, false, true, {3}));
  b.push(packet(14, 6000, true, true, {4}));
  EXPECT_TRUE(drain(b).empty()) << "packet 12 may still come";
  // Half a second of the 90 kHz clock later the broken frame is given up.
  b.push(packet(15, 3000 + 45001, true, true, {5}));
  auto got = drain(b);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, Bytes{4});
  EXPECT_EQ(got[0].dropped_before, 3u) << "11, the missing 12 and 13";
  EXPECT_EQ(got[1].data, Bytes{5});
  EXPECT_EQ(got[1].dropped_before, 0u);
}

TEST(Vp8SampleBuilder, AMissingPacketIsGivenUpOnceTooManyPacketsWait) {
  Vp8SampleBuilder b(4, 45000);
  b.push(packet(100, 0, true, true, {1}));
  ASSERT_EQ(drain(b).size(), 1u);
  // 101 is lost; frames 102..104 wait behind it until the window of 4 is full.
  for (std::uint16_t s = 102; s <= 104; ++s) b.push(packet(s, s * 10u, true, true, {static_cast<std::uint8_t>(s)}));
  EXPECT_TRUE(drain(b).empty());
  b.push(packet(105, 1050, true, true, {105}));
  auto got = drain(b);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].dropped_before, 1u);
  EXPECT_EQ(got[0].data, Bytes{102});
  EXPECT_EQ(got[3].data, Bytes{105});
}

TEST(Vp8SampleBuilder, AStreamJoinedInTheMiddleOfAFrameStartsAtTheNextFrame) {
  Vp8SampleBuilder b(128, 45000);
  b.push(packet(7, 0, false, false, {1}));
  b.push(packet(8, 0, false, true, {2}));
  b.push(packet(9, 3000, true, true, {3}));
  auto got = drain(b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, Bytes{3});
  EXPECT_EQ(got[0].dropped_before, 2u);
  // A late copy of something already handed out changes nothing.
  b.push(packet(8, 0, false, true, {2}));
  EXPECT_TRUE(drain(b).empty());
}

TEST(Vp8SampleBuilder, AFrameWhoseMarkerWasLostEndsWhereTheNextFrameBegins) {
  Vp8SampleBuilder b(128, 45000);
  b.push(packet(1, 0, true, false, {1}));
  b.push(packet(2, 0, false, false, {2}));
  EXPECT_TRUE(drain(b).empty());
  b.push(packet(3, 3000, true, true, {3}));
  auto got = drain(b);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, (Bytes{1, 2}));
  EXPECT_EQ(got[1].data, Bytes{3});
}

}  // namespace sample_builder_test
}  // namespace ravik::rtc

namespace ravik::rtc {
namespace sample_builder_test {

// Frames of random sizes through loss, duplication and reordering: every sample is exactly one
// frame that was sent, in order, and a frame that never came out is always counted against the
// next sample.
TEST(Vp8SampleBuilder, UnderLossAndReorderingEverySampleIsAWholeSentFrameAndEveryGapIsCounted) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 50; ++round) {
    Packetizer packetizer(RtpCodec::kVp8, 96, 1);
    std::vector<Bytes> frames;
    std::vector<RtpPacket> wire;
    std::map<std::uint32_t, std::size_t> frame_of_timestamp;
    for (std::size_t f = 0; f < 60; ++f) {
      Bytes frame(1 + rng() % 4000);
      for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
      frame[0] = static_cast<std::uint8_t>(f);
      for (auto& p : packetizer.packetize(frame, 66000)) {
        frame_of_timestamp[p.timestamp] = f;
        wire.push_back(std::move(p));
      }
      frames.push_back(std::move(frame));
    }
    // Lose some packets, duplicate some, and swap neighbours.
    std::vector<RtpPacket> arriving;
    for (auto& p : wire) {
      const auto dice = rng() % 100;
      if (dice < 3) continue;
      arriving.push_back(p);
      if (dice < 6) arriving.push_back(p);
    }
    for (std::size_t i = 1; i < arriving.size(); ++i) {
      if (rng() % 100 < 10) std::swap(arriving[i - 1], arriving[i]);
    }
    Vp8SampleBuilder builder(128, 45000);
    std::optional<std::size_t> last;
    for (auto& p : arriving) {
      builder.push(p);
      while (auto s = builder.pop()) {
        ASSERT_TRUE(frame_of_timestamp.contains(s->timestamp));
        const std::size_t f = frame_of_timestamp[s->timestamp];
        EXPECT_EQ(s->data, frames[f]) << "round " << round << " frame " << f;
        if (last) {
          EXPECT_GT(f, *last);
          if (f != *last + 1) {
            EXPECT_GT(s->dropped_before, 0u) << "round " << round << " frame " << f;
          }
        }
        last = f;
      }
    }
  }
}

}  // namespace sample_builder_test
}  // namespace ravik::rtc
