#include "core/voice/vp8.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/voice/test_pattern.h"
#include "core/voice/video_receive.h"
#include "video_support.h"

namespace ravik::voice {
namespace vp8_encoder_test {

constexpr std::size_t kFrames = 8;

std::vector<I420Frame> pattern_frames() {
  std::vector<I420Frame> frames;
  for (std::size_t n = 0; n < kFrames; ++n) frames.push_back(camera_test_pattern(n));
  return frames;
}

// A fixed speed in one thread: the output may not depend on the machine.
constexpr Vp8Effort kFixed{1, -6};

// Every compressed packet of the frames, the first one a key frame.
std::vector<Bytes> encode_all(const std::vector<I420Frame>& frames, Vp8Effort effort = kFixed) {
  auto encoder = Vp8Encoder::create({320, 240, 30, 300'000, effort});
  EXPECT_TRUE(encoder.has_value());
  std::vector<Bytes> out;
  if (!encoder) return out;
  for (std::size_t n = 0; n < frames.size(); ++n) {
    auto packets = encoder->encode(frames[n], static_cast<std::int64_t>(n), n == 0);
    EXPECT_TRUE(packets.has_value());
    if (!packets) return out;
    for (auto& p : *packets) out.push_back(std::move(p.data));
  }
  return out;
}

// Keeps the calling thread on one processor of those it may use.
void stay_on_one_processor(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  EXPECT_EQ(pthread_setaffinity_np(pthread_self(), sizeof set, &set), 0);
}

int first_usable_processor() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) return cpu;
  }
  return 0;
}

// With a fixed speed, a machine too busy to give the encoder its share of time (a loaded build
// machine, a laptop saving power) gets the same pictures, only later: the stream does not depend
// on how long each frame took to encode.
TEST(Vp8Encoder, AtAFixedSpeedTheStreamDoesNotDependOnHowLongEachFrameTookToEncode) {
  const std::vector<I420Frame> frames = pattern_frames();
  const std::vector<Bytes> calm = encode_all(frames);
  ASSERT_FALSE(calm.empty());

  // The same frames from a thread of the lowest nice level sharing one processor with a thread
  // that never rests: each frame takes tens of times its work to come out, far past the
  // real-time budget that libvpx measures its speed against. (The idle class would starve the
  // encoder ten times longer again, and the spinning thread with it, for no better proof.)
  const int cpu = first_usable_processor();
  std::atomic<bool> done{false};
  std::thread hog([&] {
    stay_on_one_processor(cpu);
    while (!done.load(std::memory_order_relaxed)) {
    }
  });
  std::vector<Bytes> starved;
  std::thread worker([&] {
    stay_on_one_processor(cpu);
    EXPECT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19), 0);
    starved = encode_all(frames);
  });
  worker.join();
  done.store(true);
  hog.join();

  ASSERT_EQ(starved.size(), calm.size());
  for (std::size_t i = 0; i < calm.size(); ++i) EXPECT_EQ(starved[i], calm[i]) << "frame " << i;
}

// The product's encoders: two threads at speed 10. Their stream need not be the same every
// time, but every frame of it decodes to the picture it came from.
TEST(Vp8Encoder, TheProductsEffortMakesAStreamThatDecodes) {
  EXPECT_EQ(Vp8EncoderSettings{}.effort, (Vp8Effort{2, 10}));
  const std::vector<I420Frame> frames = pattern_frames();
  const std::vector<Bytes> stream = encode_all(frames, Vp8Effort{});
  ASSERT_EQ(stream.size(), frames.size());
  auto decoder = Vp8Decoder::create();
  ASSERT_TRUE(decoder);
  for (std::size_t i = 0; i < stream.size(); ++i) {
    int pictures = 0;
    EXPECT_TRUE(decoder->decode(stream[i], [&](const DecodedPicture& p) {
      ++pictures;
      ASSERT_EQ(p.width, 320u);
      ASSERT_EQ(p.height, 240u);
      const Bytes rgba = i420_to_rgba(p.width, p.height, p.planes[0], p.lengths[0], p.strides[0], p.planes[1],
                                      p.lengths[1], p.strides[1], p.planes[2], p.lengths[2], p.strides[2]);
      EXPECT_LT(testing::mean_error(rgba, frames[i]), 12.0) << "frame " << i;
    })) << "frame " << i;
    EXPECT_EQ(pictures, 1) << "frame " << i;
  }
}

}  // namespace vp8_encoder_test
}  // namespace ravik::voice
