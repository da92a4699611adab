/*
 * Takes a named mutex through a normal release, an exception handled inside the section and one
 * that escapes it; the escape comes last because the next lock then ends the process.
 */
#include "core/voice/poison_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ravik::voice {
namespace poison_mutex_test {

TEST(PoisonMutex, OnlyASectionLeftByAnExceptionPoisonsAndThenLockingIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PoisonMutex mutex("camera mutex");
  { auto ok = mutex.lock(); }
  {
    // Thrown and caught inside the section: the holder finished its change normally.
    auto guard = mutex.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  }
  // The lock is tried in a child, so a fatal lock would show as a wrong exit status.
  EXPECT_EXIT(
      {
        { auto still_usable = mutex.lock(); }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  try {
    auto guard = mutex.lock();
    throw std::runtime_error("died mid-change");
  } catch (const std::runtime_error&) {
  }
  EXPECT_DEATH({ auto guard = mutex.lock(); }, "camera mutex отравлен");
}

}  // namespace poison_mutex_test
}  // namespace ravik::voice
