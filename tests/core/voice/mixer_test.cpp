/*
 * Follows received voice through gains, mixing, level metering and frame keys. Per-peer gains
 * scale queued PCM frames that are summed into one output frame, levels hold their peak until they
 * are taken, and a key ring seals and opens frames across a key change. Gains, frames and levels
 * meet through the same user id. Mixing and taking levels consume their input, so the tests check
 * what is left behind as well as what is returned. The closing test provokes the fatal path of the
 * shared locks in child processes.
 */
#include "core/voice/mixer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <functional>
#include <vector>

#include "core/voice/audio_format.h"
#include "crypto/sframe.h"

namespace ravik::voice {
namespace mixer_test {

using I16s = std::vector<std::int16_t>;

// Only the last byte is set, so equal numbers give equal map keys as long as UserId's default
// leaves the other bytes alike.
UserId user(std::uint8_t n) {
  UserId id;
  id.bytes[15] = n;
  return id;
}

TEST(PeerGain, StoresClampedGainsAndForgetsUnity) {
  struct Case {
    float set;
    bool stored;
    float want;
  };
  // Unity is judged on the value as given, before clamping: 1.5 is stored as 1.0, while an exact
  // 1.0 leaves no entry. 1.0F + 1e-8F rounds to 1.0F because floats just above 1 lie about 1.2e-7
  // apart; 0.99999976F is four steps below 1 and must stay. NaN ends as silence.
  const Case cases[] = {
      {1.0F, false, 1.0F},        {1.5F, true, 1.0F},         {-0.2F, true, 0.0F},
      {0.35F, true, 0.35F},       {0.0F, true, 0.0F},         {1.0F + 1e-8F, false, 1.0F},
      {0.99999976F, true, 0.99999976F}, {NAN, true, 0.0F},
  };
  for (const auto& c : cases) {
    PeerGains gains;
    // The earlier 0.5 makes the unity cases prove that an entry is removed, not merely that none
    // was added.
    set_peer_gain(gains, user(1), 0.5F);
    set_peer_gain(gains, user(1), c.set);
    EXPECT_EQ(gains.gains.contains(user(1)), c.stored) << c.set;
    EXPECT_EQ(peer_gain(gains, user(1)), c.want) << c.set;
  }
  PeerGains empty;
  EXPECT_EQ(peer_gain(empty, user(9)), 1.0F);
}

TEST(MixFrames, SumsScaledPeersRoundsAndClips) {
  struct Peer {
    std::uint8_t id;
    I16s samples;
    float gain;
  };
  struct Case {
    const char* what;
    std::vector<Peer> peers;
    I16s want;
  };
  // 20000 + 20000 = 40000 saturates at 32767 instead of wrapping to a negative sample, and 1000 *
  // 0.5 + 1000 * 0.25 = 750. Rounding turns 1.5 into 2, -1.5 into -2 and 0.5 into 1.
  const Case cases[] = {
      {"loud peers clip high", {{1, I16s(960, 20000), 1.0F}, {2, I16s(960, 20000), 1.0F}}, I16s(960, 32767)},
      {"loud peers clip low", {{1, I16s(960, -20000), 1.0F}, {2, I16s(960, -20000), 1.0F}}, I16s(960, -32768)},
      {"gains scale", {{1, I16s(960, 1000), 0.5F}, {2, I16s(960, 1000), 0.25F}}, I16s(960, 750)},
      {"halves away from zero", {{1, {3, -3, 1}, 0.5F}}, {2, -2, 1}},
      {"a muted peer adds nothing", {{1, {100, 200}, 0.0F}, {2, {5, 6}, 1.0F}}, {5, 6}},
  };
  for (const auto& c : cases) {
    PeerGains gains;
    PeerFrames frames;
    for (const auto& p : c.peers) {
      set_peer_gain(gains, user(p.id), p.gain);
      frames[user(p.id)] = p.samples;
    }
    auto mixed = mix_frames(frames, false, gains);
    ASSERT_TRUE(mixed) << c.what;
    EXPECT_EQ(samples_of(*mixed), c.want) << c.what;
    // Mixing drains the map; a frame left in it would be heard again in the next round.
    EXPECT_TRUE(frames.empty()) << c.what;
  }
}

TEST(MixFrames, AShortEntryLeavesTheTailToTheLongerOne) {
  PeerGains gains;
  PeerFrames frames;
  frames[user(1)] = I16s(480, 100);
  frames[user(2)] = I16s(960, 7);
  auto mixed = mix_frames(frames, false, gains);
  ASSERT_TRUE(mixed);
  // The output is as long as the longest entry, and a shorter one counts as silent past its end:
  // 100 + 7 = 107 for the first 480 samples, then 7 alone.
  ASSERT_EQ(mixed->size(), kFrameBytes);
  const auto s = samples_of(*mixed);
  EXPECT_EQ(I16s(s.begin(), s.begin() + 480), I16s(480, 107));
  EXPECT_EQ(I16s(s.begin() + 480, s.end()), I16s(480, 7));
}

TEST(MixFrames, NothingToMixOrSoundOffGivesNoFrameAndKeepsNothing) {
  PeerGains gains;
  PeerFrames frames;
  EXPECT_EQ(mix_frames(frames, false, gains), std::nullopt);
  frames[user(1)] = I16s(960, 1);
  // With sound off the queued frame is dropped rather than held, so old audio does not play when
  // sound returns.
  EXPECT_EQ(mix_frames(frames, true, gains), std::nullopt);
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(mix_frames(frames, false, gains), std::nullopt);  // the discarded frame does not come back
}

TEST(RmsLevel, IsTheRootMeanSquareInSampleUnits) {
  I16s square(960);
  // The mean of this wave is zero, so only squaring before averaging gives 1000.
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = i % 2 == 0 ? 1000 : -1000;
  EXPECT_FLOAT_EQ(rms_level(square), 1000.0F);
  EXPECT_FLOAT_EQ(rms_level(I16s(960, 0)), 0.0F);
  EXPECT_FLOAT_EQ(rms_level({}), 0.0F);
  // (9 + 16) / 2 = 12.5, and the root is taken last.
  EXPECT_FLOAT_EQ(rms_level(I16s{3, 4}), static_cast<float>(std::sqrt(12.5)));
  // Each square is 2^30, so the sum over 960 samples is about 1.03e12 and does not fit in 32 bits.
  EXPECT_FLOAT_EQ(rms_level(I16s(960, -32768)), 32768.0F);
}

TEST(RoomLevelsTake, GivesTheLargestSinceTheLastTakeAndStartsOver) {
  RoomLevels levels;
  raise_own_level(levels, 3.0F);
  raise_own_level(levels, 5.0F);
  raise_own_level(levels, 2.0F);
  raise_peer_level(levels, user(1), 10.0F);
  raise_peer_level(levels, user(1), 4.0F);
  // A level of 0 still makes an entry: a silent peer is reported, unlike one with no level since
  // the last take.
  raise_peer_level(levels, user(2), 0.0F);
  auto got = take_levels(levels);
  EXPECT_EQ(got.own, 5.0F);
  ASSERT_EQ(got.peers.size(), 2U);
  EXPECT_EQ(got.peers.at(user(1)), 10.0F);
  EXPECT_EQ(got.peers.at(user(2)), 0.0F);
  auto again = take_levels(levels);
  EXPECT_EQ(again.own, 0.0F);
  EXPECT_TRUE(again.peers.empty());
  raise_own_level(levels, 1.0F);
  EXPECT_EQ(take_levels(levels).own, 1.0F);
}

// How long this process has run, from its start time in /proc (in clock ticks since boot).
std::optional<std::uint64_t> process_age_ms() {
  std::ifstream stat("/proc/self/stat");
  std::ifstream uptime_file("/proc/uptime");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  double uptime = 0;
  if (!(uptime_file >> uptime)) return std::nullopt;
  // Field 22 is the start time; the command name (field 2) may hold spaces, so count after ')'.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  // The text after ") " starts at field 3, so skipping fields 3 to 21 leaves the stream at field
  // 22.
  for (int i = 3; i < 22 && rest >> field; ++i) {
  }
  unsigned long long start_ticks = 0;
  if (!(rest >> start_ticks)) return std::nullopt;
  // Uptime and start time both count from boot, so their difference is the age. Coarse rounding
  // can push it just below zero, and converting a negative double to an unsigned integer is
  // undefined, hence the max below.
  const double age_s = uptime - static_cast<double>(start_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(std::max(age_s, 0.0) * 1000.0);
}

TEST(NowMs, NeverGoesBack) {
  const auto a = now_ms();
  const auto b = now_ms();
  EXPECT_LE(a, b);
  // Counted from the first use in this process, so never more than the process's age (with a
  // second for the coarse start time), however long the tests before this one ran.
  const auto age = process_age_ms();
  ASSERT_TRUE(age);
  EXPECT_LE(b, *age + 1000);
}

TEST(KeyRingUpdate, InstallsTheNewEpochAndKeepsThePreviousOne) {
  const Bytes key1(32, 0x11);
  const Bytes key2(32, 0x22);
  rtc::KeyRing ring;
  ring.context = crypto::new_sframe_context(1, key1);
  update_key_ring(ring, 2, key2);
  auto sender = crypto::new_sframe_sender();
  auto sealed_new = crypto::sframe::seal(sender, 2, key2, to_bytes("voice"));
  auto sealed_old = crypto::sframe::seal(sender, 1, key1, to_bytes("older"));
  ASSERT_TRUE(sealed_new && sealed_old);
  EXPECT_EQ(open_with_ring(ring, *sealed_new), to_bytes("voice"));
  EXPECT_EQ(open_with_ring(ring, *sealed_old), to_bytes("older"));
  // Sealing takes the new epoch's key; a frame under no installed key does not open.
  auto resealed = seal_with_ring(ring, sender, to_bytes("again"));
  ASSERT_TRUE(resealed);
  // This context has only the epoch 2 key, so opening the frame proves that sealing moved on from
  // the old key.
  auto fresh = crypto::new_sframe_context(2, key2);
  EXPECT_EQ(crypto::sframe::open(fresh, *resealed, now_ms()), to_bytes("again"));
  auto stranger = crypto::sframe::seal(sender, 3, Bytes(32, 0x33), to_bytes("other"));
  ASSERT_TRUE(stranger);
  EXPECT_FALSE(open_with_ring(ring, *stranger));
  // update_key_ring and open_with_ring take this lock themselves, so it is held only after the
  // last call to them.
  auto guard = ring.mutex.lock();
  EXPECT_EQ(ring.context.current_epoch, 2U);
}

TEST(MixerLocksDeathTest, APoisonedLockIsFatalWithItsName) {
  // The threadsafe style runs the test binary afresh for each death check instead of relying on a
  // bare fork, which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* text;
    std::function<void()> poison_and_use;
  };
  // Throwing while the guard is alive poisons the mutex during unwinding, and the next lock ends
  // the process. Most cases reach that lock through the function under test, which also proves
  // that the function takes it.
  const Case cases[] = {
      {"gains mutex отравлен",
       [] {
         PeerGains g;
         try {
           auto guard = g.mutex.lock();
           throw 1;
         } catch (int) {
         }
         peer_gain(g, user(1));
       }},
      {"mixer mutex отравлен",
       [] {
         MixerInput m;
         try {
           auto guard = m.mutex.lock();
           throw 1;
         } catch (int) {
         }
         auto guard = m.mutex.lock();
       }},
      {"levels mutex отравлен",
       [] {
         RoomLevels l;
         try {
           auto guard = l.mutex.lock();
           throw 1;
         } catch (int) {
         }
         take_levels(l);
       }},
      {"KeyRing mutex отравлен",
       [] {
         rtc::KeyRing ring;
         ring.context = crypto::new_sframe_context(1, Bytes(32, 3));
         try {
           auto guard = ring.mutex.lock();
           throw 1;
         } catch (int) {
         }
         update_key_ring(ring, 2, Bytes(32, 4));
       }},
      {"KeyRing mutex отравлен",
       [] {
         rtc::KeyRing ring;
         try {
           auto guard = ring.mutex.lock();
           throw 1;
         } catch (int) {
         }
         (void)open_with_ring(ring, Bytes(32, 2));
       }},
  };
  // The text is matched against the child's error output, so each message must name the mutex that
  // was poisoned.
  for (const auto& c : cases) EXPECT_DEATH(c.poison_and_use(), c.text);
}

}  // namespace mixer_test
}  // namespace ravik::voice
