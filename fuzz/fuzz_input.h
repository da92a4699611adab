#pragma once
// One fuzz input holding several parts: every part but the last is led by its length, two bytes
// big-endian, cut to what is left; the last part is the rest. The seed writer joins parts the
// same way, so a seed reaches deep code and the fuzzer can still change every part.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <initializer_list>
#include <vector>

#include "base/bytes.h"

namespace ravik::fuzz {

inline std::vector<ByteView> split_input(ByteView data, std::size_t parts) {
  std::vector<ByteView> out;
  for (std::size_t i = 0; i + 1 < parts; ++i) {
    std::size_t n = 0;
    if (data.size() >= 2) {
      n = std::size_t{data[0]} << 8 | data[1];
      data = data.subspan(2);
    } else {
      data = {};
    }
    if (n > data.size()) n = data.size();
    out.push_back(data.first(n));
    data = data.subspan(n);
  }
  out.push_back(data);
  return out;
}

inline Bytes join_parts(std::initializer_list<ByteView> parts) {
  Bytes out;
  std::size_t i = 0;
  for (ByteView part : parts) {
    if (++i < parts.size()) {
      const std::size_t n = part.size() > 0xFFFF ? 0xFFFF : part.size();
      out.push_back(static_cast<std::uint8_t>(n >> 8));
      out.push_back(static_cast<std::uint8_t>(n));
      part = part.first(n);
    }
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

inline bool same(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// Stops the run when a property does not hold, naming it; libFuzzer keeps the input that broke it.
inline void check(bool holds, std::source_location where = std::source_location::current()) {
  if (holds) return;
  std::fprintf(stderr, "property does not hold: %s:%u\n", where.file_name(), static_cast<unsigned>(where.line()));
  std::abort();
}

}  // namespace ravik::fuzz
