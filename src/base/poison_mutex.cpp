/*
 * Takes the mutex before testing the flag, then hands the unlocking to the Guard.
 */
#include "base/poison_mutex.h"

#include <cstdio>
#include <cstdlib>

namespace ravik {

PoisonMutex::Guard PoisonMutex::lock() {
  mutex_.lock();
  if (poisoned_) {
    std::fprintf(stderr, "%s отравлен\n", name_.c_str());
    std::abort();
  }
  return Guard(*this);
}

}  // namespace ravik
