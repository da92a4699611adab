#!/usr/bin/env bash
# Starts the loopback test node on 127.0.0.1 and copies of the client (two unless a count is
# given), each with a data folder of its own, so one person can sign up twice and talk to
# themselves on one machine. The dev build's sign-in form starts with this node's address.
#   run-local.sh [COUNT]      COUNT windows (1 or more, default 2)
# The node and every window run until the last window closes, or until Ctrl+C. The state folder
# (the windows' profiles) goes at the end; RAVIK_LOCAL_KEEP=1 keeps it and prints where.
set -euo pipefail
cd "$(dirname "$0")/.."

count="${1:-2}"
if ! [[ "$count" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [COUNT]" >&2
  exit 2
fi
# The dev preset's default node address names this port.
port="${RAVIK_LOCAL_PORT:-8787}"
cmake --preset dev >/dev/null
cmake --build --preset dev --target ravik ravik-testnode

state="$(mktemp -d /tmp/ravik-local-XXXXXX)"
node=
clients=()
cleanup() {
  trap - EXIT INT TERM
  for p in "${clients[@]}" $node; do kill "$p" 2>/dev/null || true; done
  for p in "${clients[@]}" $node; do wait "$p" 2>/dev/null || true; done
  if [ "${RAVIK_LOCAL_KEEP:-0}" = 1 ]; then
    echo "state kept under $state"
  else
    rm -rf "$state"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

./build/dev/tools/ravik-testnode --port "$port" &
node=$!
echo "node: http://127.0.0.1:$port"

for ((i = 1; i <= count; i++)); do
  mkdir -p "$state/$i/data" "$state/$i/run"
  # Separate runtime folders keep the copies from handing links to each other.
  XDG_DATA_HOME="$state/$i/data" XDG_RUNTIME_DIR="$state/$i/run" ./build/dev/src/gui/ravik &
  clients+=($!)
done
# Each window that closes is waited for in turn; the node outlives all of them.
for p in "${clients[@]}"; do wait "$p" || true; done
clients=()
