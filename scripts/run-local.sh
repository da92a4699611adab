#!/usr/bin/env bash
# Starts the loopback test node on 127.0.0.1 and two copies of the client, each with a profile
# folder of its own, so one person can sign up twice and talk to themselves on one machine.
# Type the node address printed below into each window's server address field.
set -euo pipefail
cd "$(dirname "$0")/.."

port="${RAVIK_LOCAL_PORT:-8787}"
cmake --preset dev >/dev/null
cmake --build --preset dev --target ravik ravik-testnode

state="$(mktemp -d /tmp/ravik-local-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

./build/dev/tools/ravik-testnode --port "$port" &
pids+=($!)
echo "node: http://127.0.0.1:$port (state under $state)"

for who in first second; do
  mkdir -p "$state/$who/data" "$state/$who/run"
  # Separate runtime folders keep the two copies from handing links to each other.
  XDG_DATA_HOME="$state/$who/data" XDG_RUNTIME_DIR="$state/$who/run" ./build/dev/src/gui/ravik &
  pids+=($!)
done
wait -n "${pids[@]:1}"
