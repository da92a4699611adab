// The simulator's command line.
//   sim_test --seed N                 one seed's schedule, shortened and printed when it fails
//   sim_test --schedule TEXT          exactly this schedule (what a failure prints)
//   sim_test --corpus FILE            every seed of the file must pass
//   sim_test --known FILE             seeds that fail for a known fault: reported, never failing
//   sim_test --seconds N              new random seeds for N seconds
// Options: --failures FILE (failing seeds are appended there), --no-shrink, --verbose,
// --first-seed N (new seeds count up from here instead of from a random start),
// --honest (no hostile moves), --clean (no faults), --pushes (no device misses its pushes),
// --devices N (at most N first devices per account), --without NAME,... (operations or faults
// never drawn).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "crypto/primitives.h"
#include "sim/sim.h"

namespace {

using ravik::sim::Outcome;
using ravik::sim::Schedule;

struct Args {
  std::optional<std::uint64_t> seed;
  std::optional<std::string> schedule;
  std::optional<std::string> corpus;
  std::optional<std::string> known;
  std::optional<double> seconds;
  std::optional<std::string> failures;
  std::optional<std::uint64_t> first_seed;
  bool shrink = true;
  bool verbose = false;
  bool trace = false;
  ravik::sim::DrawOptions draw;
};

std::optional<Args> parse(const std::vector<std::string>& argv, Args a = {}) {
  const std::size_t argc = argv.size();
  for (std::size_t i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return argv[++i];
    };
    try {
      if (arg == "--seed") {
        a.seed = std::stoull(value().value());
      } else if (arg == "--schedule") {
        a.schedule = value().value();
      } else if (arg == "--corpus") {
        a.corpus = value().value();
      } else if (arg == "--known") {
        a.known = value().value();
      } else if (arg == "--seconds") {
        a.seconds = std::stod(value().value());
      } else if (arg == "--failures") {
        a.failures = value().value();
      } else if (arg == "--first-seed") {
        a.first_seed = std::stoull(value().value());
      } else if (arg == "--no-shrink") {
        a.shrink = false;
      } else if (arg == "--verbose") {
        a.verbose = true;
      } else if (arg == "--trace") {
        a.trace = true;
      } else if (arg == "--honest") {
        a.draw.hostile = false;
      } else if (arg == "--clean") {
        a.draw.faults = false;
      } else if (arg == "--pushes") {
        a.draw.lost_pushes = false;
      } else if (arg == "--devices") {
        a.draw.max_devices = static_cast<std::uint32_t>(std::stoul(value().value()));
        if (a.draw.max_devices < 1) throw std::invalid_argument("--devices");
      } else if (arg == "--without") {
        // Operation or fault names, comma-separated.
        std::stringstream names(value().value());
        for (std::string name; std::getline(names, name, ',');) {
          if (auto k = ravik::sim::kind_named(name)) {
            a.draw.without_ops.insert(*k);
          } else if (auto f = ravik::sim::fault_named(name)) {
            a.draw.without_faults.insert(*f);
          } else {
            std::cerr << "no operation or fault is called " << name << "\n";
            return std::nullopt;
          }
        }
      } else {
        std::cerr << "unknown argument: " << arg << "\n";
        return std::nullopt;
      }
    } catch (const std::exception&) {
      std::cerr << "bad value for " << arg << "\n";
      return std::nullopt;
    }
  }
  return a;
}

// A corpus line: a seed, then the drawing options it was found with ("--honest"), then a
// comment; or "=" and a schedule's text, which stays the same schedule when the drawing changes.
struct Entry {
  std::uint64_t seed = 0;
  ravik::sim::DrawOptions draw;
  std::optional<Schedule> schedule;

  Schedule to_run() const { return schedule ? *schedule : ravik::sim::draw_schedule(seed, draw); }
};

std::vector<Entry> read_corpus(const std::string& path) {
  std::vector<Entry> out;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  for (std::string line; std::getline(in, line);) {
    line = line.substr(0, line.find('#'));
    std::stringstream words(line);
    std::vector<std::string> tokens;
    for (std::string w; words >> w;) tokens.push_back(w);
    if (tokens.empty()) continue;
    if (tokens[0] == "=" && tokens.size() == 2) {
      std::optional<Schedule> schedule = ravik::sim::decode_schedule(tokens[1]);
      if (!schedule) throw std::runtime_error("bad schedule in corpus: " + tokens[1]);
      out.push_back(Entry{schedule->seed, {}, schedule});
      continue;
    }
    std::optional<Args> options = parse(std::vector<std::string>(tokens.begin() + 1, tokens.end()));
    if (!options) throw std::runtime_error("bad corpus line: " + line);
    out.push_back(Entry{std::stoull(tokens[0]), options->draw, std::nullopt});
  }
  return out;
}

// The options that draw the same schedules again, as a corpus line carries them.
std::string draw_flags(const ravik::sim::DrawOptions& d) {
  std::string out;
  if (!d.hostile) out += " --honest";
  if (!d.faults) out += " --clean";
  if (!d.lost_pushes) out += " --pushes";
  if (d.max_devices != ravik::sim::DrawOptions{}.max_devices) out += fmt::format(" --devices {}", d.max_devices);
  std::vector<std::string> names;
  for (auto k : d.without_ops) names.push_back(ravik::sim::kind_name(k));
  for (auto f : d.without_faults) names.push_back(ravik::sim::fault_name(f));
  if (!names.empty()) out += " --without " + fmt::format("{}", fmt::join(names, ","));
  return out;
}

// Runs one schedule; on failure shortens it and prints what a person needs to replay it.
bool run_and_report(const Schedule& schedule, const Args& args, const char* program) {
  ravik::sim::RunOptions options{.verbose = args.verbose, .trace = args.trace};
  const auto started = std::chrono::steady_clock::now();
  Outcome outcome = ravik::sim::run_schedule(schedule, options);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (outcome.ok) {
    std::cout << fmt::format("seed {} passed: {} operations in {:.2f} s\n", schedule.seed, outcome.operations, took);
    return true;
  }
  std::cout << fmt::format("seed {} FAILED at step {} of {}: invariant {}\n  {}\n", schedule.seed, outcome.step,
                           schedule.ops.size(), outcome.invariant, outcome.detail);
  Schedule shown = schedule;
  if (args.shrink) {
    shown = ravik::sim::shrink_schedule(schedule, outcome, options, 60);
    Outcome again = ravik::sim::run_schedule(shown, options);
    if (!again.ok) outcome = again;
    std::cout << fmt::format("  shortened to {} operations (invariant {}: {})\n", shown.ops.size(), outcome.invariant,
                             outcome.detail);
  }
  std::cout << ravik::sim::describe_schedule(shown);
  std::cout << fmt::format("  replay: {} --schedule '{}'\n", program, ravik::sim::encode_schedule(shown));
  std::cout << fmt::format("  replay the whole seed: {} --seed {}{}\n", program, schedule.seed, draw_flags(args.draw));
  if (args.failures) {
    std::ofstream out(*args.failures, std::ios::app);
    out << "= " << ravik::sim::encode_schedule(shown) << "  # " << outcome.invariant << ": " << outcome.detail
        << " (seed " << schedule.seed << draw_flags(args.draw) << ")\n";
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Args> parsed = parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed) return 2;
  const Args& args = *parsed;
  const char* program = argv[0];

  if (args.schedule) {
    std::optional<Schedule> s = ravik::sim::decode_schedule(*args.schedule);
    if (!s) {
      std::cerr << "not a schedule: " << *args.schedule << "\n";
      return 2;
    }
    Args no_shrink = args;
    no_shrink.shrink = false;
    return run_and_report(*s, no_shrink, program) ? 0 : 1;
  }
  if (args.seed) return run_and_report(ravik::sim::draw_schedule(*args.seed, args.draw), args, program) ? 0 : 1;

  bool all_ok = true;
  if (args.corpus) {
    for (const Entry& e : read_corpus(*args.corpus)) {
      all_ok = run_and_report(e.to_run(), args, program) && all_ok;
    }
  }
  if (args.known) {
    // Seeds of faults whose fix has not landed: each is run and reported; one that passes now
    // belongs in the regression corpus.
    Args quick = args;
    quick.shrink = false;
    quick.failures.reset();
    for (const Entry& e : read_corpus(*args.known)) {
      const bool passed = run_and_report(e.to_run(), quick, program);
      std::cout << fmt::format("known seed {}: {}\n", e.seed, passed ? "passes now: move it to the regression corpus"
                                                                   : "still fails, as expected until its fix");
    }
  }
  if (args.seconds) {
    std::uint64_t seed = args.first_seed.value_or(std::random_device{}() | (std::uint64_t{std::random_device{}()} << 32));
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(*args.seconds);
    std::size_t schedules = 0, failed = 0;
    const auto started = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      const bool ok = run_and_report(ravik::sim::draw_schedule(seed, args.draw), args, program);
      ++schedules;
      if (!ok) ++failed;
      all_ok = ok && all_ok;
      ++seed;
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << fmt::format("{} schedules in {:.0f} s, {} failed\n", schedules, took, failed);
  }
  return all_ok ? 0 : 1;
}
