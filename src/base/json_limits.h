#pragma once
// Limits that every JSON reader of the program applies alike, so that one body never reads as
// one thing to one layer and as another to the next.
#include <cstddef>

namespace ravik {

// Objects and arrays may be nested this many levels deep, less one: the container that would
// open this level is refused (a depth of 127 reads, 128 does not).
inline constexpr std::size_t kJsonMaxDepth = 128;

}  // namespace ravik
