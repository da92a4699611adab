#!/usr/bin/env bash
# Builds Ravik with sanitizers and runs every test, then each fuzz target for a short while.
# The one command that CI runs (see README.md). Prints how long each step took.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
fuzz_seconds=${RAVIK_FUZZ_SECONDS:-20}

timings=()
step() {
  local name=$1
  shift
  local start=$SECONDS
  echo "==> $name"
  "$@"
  echo "<== $name: $((SECONDS - start)) s"
  timings+=("$(printf '%-18s %5d s' "$name" $((SECONDS - start)))")
}

run_fuzzers() {
  local dir=build/fuzz/fuzz
  for bin in "$dir"/*_fuzz; do
    [ -x "$bin" ] || continue
    local name corpus
    name=$(basename "$bin")
    corpus=$(mktemp -d)
    # Seeds are copied so the run never writes into the source tree.
    [ -d "fuzz/corpus/${name%_fuzz}" ] && cp -r "fuzz/corpus/${name%_fuzz}/." "$corpus/"
    # A target's own options, one a line, in fuzz/<name>.options.
    local options=()
    [ -f "fuzz/${name%_fuzz}.options" ] && mapfile -t options < "fuzz/${name%_fuzz}.options"
    echo "fuzzing $name for ${fuzz_seconds} s"
    "$bin" -max_total_time="$fuzz_seconds" -print_final_stats=1 "${options[@]}" "$corpus" 2>&1 | tail -n 3
    rm -rf "$corpus"
  done
}

# A test that fails is run once more, so that one lost race on a loaded machine does not sink the
# run; every such test is listed by name afterwards, so flakiness stays visible and gets fixed.
run_tests() {
  local log=build/ci/ctest-output.log
  local status=0
  ctest --preset ci -j "$jobs" --repeat until-pass:2 2>&1 | tee "$log" || status=1
  local flaky
  flaky=$(grep -E '\*\*\*(Failed|Exception|Timeout)' "$log" | sed -E 's/.*Test +#[0-9]+: ([^ ]+) .*/\1/' | sort -u || true)
  if [ -n "$flaky" ]; then
    echo "tests that failed on a first run:"
    printf '  %s\n' $flaky
  fi
  return "$status"
}

total_start=$SECONDS
step "setup" bash scripts/setup.sh
step "configure (ci)" cmake --preset ci
step "build (ci)" cmake --build --preset ci -j "$jobs"
step "test (ci)" run_tests
step "configure (fuzz)" cmake --preset fuzz
step "build (fuzz)" cmake --build --preset fuzz -j "$jobs" --target ravik_fuzzers
step "fuzz" run_fuzzers
echo "step times on $jobs cores:"
printf '  %s\n' "${timings[@]}"
echo "all steps: $((SECONDS - total_start)) s"
