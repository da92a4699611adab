#!/usr/bin/env bash
# Builds Ravik with sanitizers, its fuzz targets and benchmarks, and runs every test; beside the
# tests, at idle priority, runs each fuzz target for a short while.
# The one command that CI runs (see README.md). Prints how long each step took.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
fuzz_seconds=${RAVIK_FUZZ_SECONDS:-20}
clock_ticks=$(getconf CLK_TCK)

timings=()
cpu_file=$(mktemp)
trap 'rm -f "$cpu_file"' EXIT
# CPU seconds (user + system) used so far by every finished child of this shell. Wall time
# depends on the machine's load and core count; CPU time is what a run on fewer cores has to
# spend, so both are printed.
# The result goes to cpu_now: called in a substitution it would count the substitution's children.
children_cpu() {
  local shell_times child_times user sys
  # `times` run in this shell (not in a substitution, whose own children would be counted), into a
  # file of this shell's own: the background work measures its steps at the same time.
  local file="$cpu_file.$BASHPID"
  times > "$file"
  { read -r shell_times; read -r child_times; } < "$file"
  rm -f "$file"
  read -r user sys <<< "$child_times"
  cpu_now=$(awk -v u="$user" -v s="$sys" 'function sec(t,  m) { m = t; sub(/m.*/, "", m); sub(/^[0-9]+m/, "", t); sub(/s$/, "", t); return m * 60 + t }
    BEGIN { printf "%d", sec(u) + sec(s) }')
}
step() {
  local name=$1
  shift
  local start=$SECONDS cpu_start
  children_cpu
  cpu_start=$cpu_now
  echo "==> $name"
  local status=0
  "$@" || status=$?
  children_cpu
  local wall=$((SECONDS - start)) cpu=$((cpu_now - cpu_start))
  echo "<== $name: $wall s, $cpu s CPU"
  timings+=("$(printf '%-20s %5d s wall %7d s CPU' "$name" "$wall" "$cpu")")
  return "$status"
}

# One target for fuzz_seconds of its own CPU time; its output goes to $2 and its exit status to
# $2.status. The fuzzers run beside the tests at idle priority, so a target's time is counted in
# what it ran, not in what the clock showed; SIGUSR1 ends it as its time would.
fuzz_one() {
  local bin=$1 log=$2
  local name corpus
  name=$(basename "$bin")
  corpus=$(mktemp -d)
  # Seeds are copied so the run never writes into the source tree.
  [ -d "fuzz/corpus/${name%_fuzz}" ] && cp -r "fuzz/corpus/${name%_fuzz}/." "$corpus/"
  # A target's own options, one a line, in fuzz/<name>.options.
  local options=()
  [ -f "fuzz/${name%_fuzz}.options" ] && mapfile -t options < "fuzz/${name%_fuzz}.options"
  local status=0 ticks budget
  budget=$((fuzz_seconds * clock_ticks))
  # The clock's limit only bounds a target that the tests starve of processor time.
  local start=$SECONDS
  "$bin" -max_total_time=$((fuzz_seconds * 30)) -print_final_stats=1 "${options[@]}" "$corpus" > "$log" 2>&1 &
  local pid=$!
  ticks=0
  while kill -0 "$pid" 2> /dev/null; do
    ticks=$(cpu_ticks "$pid")
    if [ "$ticks" -ge "$budget" ]; then
      kill -USR1 "$pid" 2> /dev/null || true
      break
    fi
    sleep 0.2
  done
  wait "$pid" || status=$?
  echo "fuzzed for $((ticks / clock_ticks)) s of CPU time in $((SECONDS - start)) s" >> "$log"
  rm -rf "$corpus"
  echo "$status" > "$log.status"
}

# User and system time of a running process, in clock ticks (0 once it is gone).
cpu_ticks() {
  local stat
  read -r stat 2> /dev/null < "/proc/$1/stat" || { echo 0; return; }
  # The fields after the command name, which is in parentheses: utime and stime are 12th and 13th.
  stat=${stat##*) }
  local fields
  read -ra fields <<< "$stat"
  echo $((fields[11] + fields[12]))
}

# Each target is single-threaded: as many run at once as there are cores, each for its full share
# of processor time.
run_fuzzers() {
  local dir=build/ci/fuzz logs
  logs=$(mktemp -d)
  local bins=() failed=0
  for bin in "$dir"/*_fuzz; do
    [ -x "$bin" ] && bins+=("$bin")
  done
  local i
  for i in "${!bins[@]}"; do
    # Wait for a free core before starting the next target.
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
    echo "fuzzing $(basename "${bins[$i]}") for ${fuzz_seconds} s of CPU time"
    fuzz_one "${bins[$i]}" "$logs/$i.log" &
  done
  wait
  for i in "${!bins[@]}"; do
    local status
    status=$(cat "$logs/$i.log.status" 2>/dev/null || echo "no status")
    echo "--- $(basename "${bins[$i]}") (exit $status)"
    if [ "$status" != 0 ]; then
      # A crash: the whole report, with the input that caused it.
      cat "$logs/$i.log"
      failed=1
    else
      tail -n 6 "$logs/$i.log"
    fi
  done
  rm -rf "$logs"
  return "$failed"
}

# A test that fails is run once more, so that one lost race on a loaded machine does not sink the
# run; every such test is listed by name afterwards, so flakiness stays visible and gets fixed.
run_tests() {
  local log=build/ci/ctest-output.log
  local status=0
  ctest --preset ci -j "$jobs" --repeat until-pass:2 2>&1 | tee "$log" || status=1
  local flaky cases
  flaky=$(grep -E '\*\*\*(Failed|Exception|Timeout)' "$log" | sed -E 's/.*Test +#[0-9]+: ([^ ]+) .*/\1/' | sort -u || true)
  if [ -n "$flaky" ]; then
    # A group runs many cases in one process: the cases that failed are named by GoogleTest; a
    # group that crashed or timed out may name none.
    cases=$(grep -E '^\[  FAILED  \] [^ ]+ \([0-9]+ ms\)' "$log" | sed -E 's/^\[  FAILED  \] ([^ ]+) .*/\1/' | sort -u || true)
    echo "test groups that failed on a first run:"
    printf '  %s\n' $flaky
    if [ -n "$cases" ]; then
      echo "their failed cases:"
      printf '  %s\n' $cases
    fi
  fi
  return "$status"
}

# The journey: two real programs on a display of their own, driven as a person drives them (the
# presets leave its label out). It runs after the other tests, alone but for the idle fuzzers,
# since its steps follow the programs' own pace. A step that failed on the first run is named.
run_journey() {
  local log=build/ci/journey-output.log
  local status=0
  ctest --test-dir build/ci -L journey --output-on-failure --repeat until-pass:2 2>&1 | tee "$log" || status=1
  local failed
  failed=$(grep -E '^\[  FAILED  \] [^ ]+ \([0-9]+ ms\)' "$log" | sed -E 's/^\[  FAILED  \] ([^ ]+) .*/\1/' | sort -u || true)
  if [ -n "$failed" ]; then
    echo "journey steps that failed on a run (pictures and logs in build/screenshots/journey):"
    printf '  %s\n' $failed
  fi
  return "$status"
}

# The crash tier: the real program ended with SIGKILL mid-work and started again (the presets
# leave its label out too); alone after the journey, for the same reason.
run_crash() {
  local log=build/ci/crash-output.log
  local status=0
  LSAN_OPTIONS="suppressions=$PWD/tests/lsan_webrtc.supp" timeout 1500 build/ci/tests/crash_test 2>&1 | tee "$log" ||
    status=1
  [ "${PIPESTATUS[0]}" = 0 ] || status=1
  if grep -qE '^\[  SKIPPED \] [^ ]+ \(' "$log"; then
    echo "crash cases skipped as known faults (pictures and logs in build/screenshots/crash):"
    grep -E '^\[  SKIPPED \] [^ ]+ \(' "$log" | sed -E 's/^\[  SKIPPED \] ([^ ]+) .*/  \1/' | sort -u || true
  fi
  return "$status"
}

# The fuzzers run beside the tests, at idle priority: the call tests wait on real-time media and
# leave the processor idle much of the time, and the fuzzers take only what the tests leave
# (their share is counted in processor time, so they lose none of it). Nothing is compiled
# beside the tests: a compiler's memory traffic slowed the tests by more than it gained. The
# fuzz step's line goes to $fuzz_times.
background_fuzz() {
  chrt --idle -p 0 "$BASHPID" > /dev/null 2>&1 || renice -n 19 -p "$BASHPID" > /dev/null 2>&1 || true
  timings=()
  local status=0
  step "fuzz" run_fuzzers > build/ci/fuzz.log 2>&1 || status=$?
  printf '%s\n' "${timings[@]}" > "$fuzz_times"
  return "$status"
}

# Waits for the fuzzers and shows what they printed.
finish_fuzz() {
  local status=0
  wait "$fuzzers" || status=$?
  cat build/ci/fuzz.log
  echo "the fuzzers took $((SECONDS - fuzz_start)) s from the start of the tests"
  return "$status"
}

# The packages the program and the tests need only at run time install while the build compiles;
# their step's line goes to $setup_times.
install_run_packages() {
  timings=()
  local status=0
  step "setup (run)" bash scripts/setup.sh run > "$setup_log" 2>&1 || status=$?
  printf '%s\n' "${timings[@]}" > "$setup_times"
  return "$status"
}

total_start=$SECONDS
step "setup (build)" bash scripts/setup.sh build
setup_log=$(mktemp)
setup_times=$(mktemp)
install_run_packages &
setup_run=$!
build_status=0
{ step "configure (ci)" cmake --preset ci && step "build (tests)" cmake --build --preset ci -j "$jobs" --target ravik_tests; } ||
  build_status=$?
setup_status=0
wait "$setup_run" || setup_status=$?
cat "$setup_log"
while IFS= read -r line; do timings+=("  $line"); done < "$setup_times"
rm -f "$setup_log" "$setup_times"
[ "$setup_status" -eq 0 ] || { echo "the run-time packages failed to install"; exit 1; }
[ "$build_status" -eq 0 ] || exit "$build_status"
# The fuzz targets and the benchmarks; their failure still lets the tests run.
rest_status=0
step "build (fuzz, bench)" cmake --build --preset ci -j "$jobs" || rest_status=$?
fuzz_status=0
fuzz_times=$(mktemp)
fuzz_start=$SECONDS
if [ "$rest_status" -eq 0 ]; then
  background_fuzz &
  fuzzers=$!
fi
# A failed test run still waits for the fuzzers, whose findings are worth as much.
tests_status=0
step "test (ci)" run_tests || tests_status=$?
step "journey" run_journey || tests_status=$?
step "crash" run_crash || tests_status=$?
if [ "$rest_status" -eq 0 ]; then
  step "fuzz (after tests)" finish_fuzz || fuzz_status=$?
  # The fuzz step's own line, measured beside the tests: its CPU is inside the line above.
  while IFS= read -r line; do timings+=("  $line"); done < "$fuzz_times"
else
  echo "the fuzz targets or benchmarks failed to build; the fuzzers did not run"
fi
rm -f "$fuzz_times"
echo "step times on $jobs cores:"
printf '  %s\n' "${timings[@]}"
children_cpu
echo "all steps: $((SECONDS - total_start)) s wall, $cpu_now s CPU"
[ "$tests_status" -eq 0 ] && [ "$rest_status" -eq 0 ] && [ "$fuzz_status" -eq 0 ]
