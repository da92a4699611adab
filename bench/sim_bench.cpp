// The fault simulator's throughput: schedules and operations per second over a fixed set of
// seeds, with faults and hostile moves, beside the same seeds drawn without any (the baseline,
// timed in the same run).
//   sim_bench [schedules per repetition, default 6] [repetitions, default 3]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "sim/sim.h"

namespace {

// Totals of one timed pass over a run of seeds. Each repetition in main makes two passes over the
// same seeds, one without faults and one with the default draw options, and turns their totals
// into rates and seconds per operation. The per-repetition figures are then printed as median,
// minimum and maximum, and as a ratio.
struct Pass {
  double seconds = 0;
  std::size_t schedules = 0;
  std::size_t operations = 0;
};

Pass run_pass(std::size_t count, const ravik::sim::DrawOptions& draw) {
  Pass p;
  // Drawing a schedule is timed along with running it, so the rates cover both.
  p.seconds = ravik::bench::seconds_of([&] {
    // Seeds run from 1 to count in every pass, so repetitions repeat the same draws and their
    // spread reflects timing, not different seeds.
    for (std::size_t seed = 1; seed <= count; ++seed) {
      ravik::sim::Outcome o = ravik::sim::run_schedule(ravik::sim::draw_schedule(seed, draw), {});
      ++p.schedules;
      p.operations += o.operations;
    }
  });
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 6;
  const std::size_t reps = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 3;
  ravik::sim::DrawOptions faulty;
  ravik::sim::DrawOptions clean;
  clean.faults = false;
  clean.hostile = false;
  std::vector<double> measured, baseline, sched_rate, op_rate, clean_sched_rate, clean_op_rate;
  for (std::size_t r = 0; r < reps; ++r) {
    // The two passes alternate within a repetition, so a slow drift of the machine touches both
    // sides; with the defaults, 3 repetitions of 2 passes run 36 schedules.
    Pass b = run_pass(count, clean);
    Pass m = run_pass(count, faulty);
    // Dividing by operations keeps the ratio fair if the two kinds of schedule run different
    // numbers of them.
    baseline.push_back(b.seconds / static_cast<double>(b.operations));
    measured.push_back(m.seconds / static_cast<double>(m.operations));
    sched_rate.push_back(static_cast<double>(m.schedules) / m.seconds);
    op_rate.push_back(static_cast<double>(m.operations) / m.seconds);
    clean_sched_rate.push_back(static_cast<double>(b.schedules) / b.seconds);
    clean_op_rate.push_back(static_cast<double>(b.operations) / b.seconds);
  }
  auto show = [](const char* name, const std::vector<double>& v) {
    const auto s = ravik::bench::spread_of(v);
    std::printf("%s: %.2f (min %.2f, max %.2f)\n", name, s.median, s.min, s.max);
  };
  show("schedules/s with faults", sched_rate);
  show("operations/s with faults", op_rate);
  show("schedules/s without faults", clean_sched_rate);
  show("operations/s without faults", clean_op_rate);
  // The samples are in seconds; 1e3 scales them to the printed milliseconds.
  ravik::bench::print_ratio("time per operation, faults vs none", measured, baseline, "none (reported)", "ms", 1e3,
                            "with faults", "without");
  return 0;
}
