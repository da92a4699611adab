#pragma once
// Frequency and level measurements of test signals.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>

namespace ravik::voice::testing {

// Power of one frequency in the samples (Goertzel).
inline double tone_power(std::span<const std::int16_t> samples, double hz, double rate = 48000.0) {
  const double w = 2.0 * std::numbers::pi * hz / rate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0.0;
  double s2 = 0.0;
  for (std::int16_t x : samples) {
    const double s0 = static_cast<double>(x) + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

// The strongest frequency between `lo` and `hi` Hz, in steps of `step`.
inline double peak_frequency(std::span<const std::int16_t> samples, double lo = 50.0, double hi = 4000.0,
                             double step = 5.0) {
  double best_hz = lo;
  double best = -1.0;
  for (double hz = lo; hz <= hi; hz += step) {
    const double p = tone_power(samples, hz);
    if (p > best) {
      best = p;
      best_hz = hz;
    }
  }
  return best_hz;
}

}  // namespace ravik::voice::testing
