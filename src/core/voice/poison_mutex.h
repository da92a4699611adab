#pragma once
// The calls' locks are the base layer's poison-aware mutex, which the media layer below shares.
#include "base/poison_mutex.h"

namespace ravik::voice {
using ravik::PoisonMutex;
}  // namespace ravik::voice
