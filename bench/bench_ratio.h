#pragma once
// The goals of the benchmarks are ratios to a baseline timed in the same run: each repetition
// times both, and the median ratio with its minimum and maximum is printed on one line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace ravik::bench {

struct Spread {
  double median = 0;
  double min = 0;
  double max = 0;
};

inline Spread spread_of(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

// Seconds taken by f().
template <class F>
double seconds_of(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// "name: ratio 1.23 (min 1.10, max 1.40) over 7 repetitions; goal <= 2" (each repetition's
// measured / baseline) and the two times.
inline void print_ratio(const std::string& name, const std::vector<double>& measured, const std::vector<double>& baseline,
                        const std::string& goal, const char* unit_name = "ms", double unit = 1e3,
                        const char* measured_name = "measured", const char* baseline_name = "baseline") {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < measured.size() && i < baseline.size(); ++i) ratios.push_back(measured[i] / baseline[i]);
  const Spread r = spread_of(ratios);
  const Spread m = spread_of(measured);
  const Spread b = spread_of(baseline);
  std::printf("%s: ratio %.3f (min %.3f, max %.3f) over %zu repetitions; goal %s\n", name.c_str(), r.median, r.min,
              r.max, ratios.size(), goal.c_str());
  std::printf("  %s %.3f %s (min %.3f, max %.3f); %s %.3f %s (min %.3f, max %.3f)\n", measured_name, m.median * unit,
              unit_name, m.min * unit, m.max * unit, baseline_name, b.median * unit, unit_name, b.min * unit, b.max * unit);
  std::fflush(stdout);
}

}  // namespace ravik::bench
