#pragma once
// The receiving SFrame state of an encrypted call, behind its lock. A lock left by an exception
// is fatal: "KeyRing mutex отравлен".
#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/poison_mutex.h"
#include "crypto/sframe.h"

namespace ravik::rtc {

struct KeyRing {
  PoisonMutex mutex{"KeyRing mutex"};
  crypto::SframeContext context;  // guarded by mutex
};

}  // namespace ravik::rtc
