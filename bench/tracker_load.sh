#!/usr/bin/env bash
# Capacity of one mivoro-tracker on this machine, measured with
# bench/tracker_load (N simulated nodes, each with its own address in
# 127.0.0.0/8). Three runs, each against a fresh tracker:
#
#   steady      N nodes keep alive every 30 s, join one of their 3 games and
#               send a speed report and a finished-game list every 30 s
#   saturation  the same nodes, joins as fast as the tracker answers them
#   offered     10,000 joins a second, clean and then with 10% bad
#               datagrams beside the good ones (the answered rate and latency
#               of the good ones should not change)
#
#   bash bench/tracker_load.sh [--nodes N] [--games G] [--duration S]
#
# Defaults: 100000 nodes, 1000 games, 60 s steady and 20 s for each
# saturation run. Release build in $MIVORO_BENCH_BUILD (default build/bench).
set -euo pipefail
cd "$(dirname "$0")/.."

nodes=100000
games=1000
duration=60
while (($#)); do
  case $1 in
    --nodes) nodes=$2; shift 2 ;;
    --games) games=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done

build=${MIVORO_BENCH_BUILD:-build/bench}
if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIVORO_TESTS=OFF > /dev/null
fi
if ! nice cmake --build "$build" -j2 --target mivoro-tracker tracker_load > /tmp/tracker_load_build.log 2>&1; then
  cat /tmp/tracker_load_build.log >&2
  exit 1
fi
tracker_bin=$build/tools/mivoro-tracker
load_bin=$build/bench/tracker_load

work=$(mktemp -d /tmp/mivoro-tracker-load-XXXXXX)
tracker_pid=""
cleanup() {
  [[ -n $tracker_pid ]] && kill "$tracker_pid" 2> /dev/null && wait "$tracker_pid" 2> /dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A fresh tracker on free ports, limits raised above the load.
start_tracker() {
  : > "$work/tracker.out"
  "$tracker_bin" --bind 127.0.0.1 --port 0 --http-port 0 --seed-dir "$work" \
    --max-nodes $((nodes * 2)) --max-games $((games * 4)) --max-holdings $((nodes * 8)) \
    > "$work/tracker.out" 2>&1 &
  tracker_pid=$!
  for ((i = 0; i < 100; i++)); do
    grep -q "ready" "$work/tracker.out" && break
    sleep 0.1
  done
  tracker_port=$(sed -n 's/.*udp\/tcp=127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/tracker.out")
  http_port=$(sed -n 's/.*http=127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/tracker.out")
  [[ -n $tracker_port ]] || { echo "the tracker did not start:"; cat "$work/tracker.out"; exit 1; }
}
stop_tracker() {
  # What the tracker counted as refused, from its status page.
  if command -v curl > /dev/null; then
    curl -s "http://127.0.0.1:$http_port/status?from=0" | python3 -c '
import json, sys
try:
    s = json.load(sys.stdin)
except Exception:
    sys.exit(0)
p = s.get("packets", {})
print("  tracker: %s nodes, %s games; packets handled %s, refused: %s" % (
    s.get("node_count"), s.get("game_count"), p.get("handled"),
    ", ".join("%s %s" % (k, v) for k, v in p.items() if k != "handled" and v)))
' || true
  fi
  kill "$tracker_pid"
  wait "$tracker_pid" 2> /dev/null || true
  tracker_pid=""
}

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $nodes nodes, $games games"
run() {
  local name=$1
  shift
  echo "== $name"
  start_tracker
  "$load_bin" --tracker "127.0.0.1:$tracker_port" --tracker-pid "$tracker_pid" \
    --nodes "$nodes" --games "$games" "$@"
  stop_tracker
}
run steady --duration "$duration"
run saturation --duration 20 --saturate --window 2048
run "offered 10000 joins/s" --duration 20 --join-rate 10000
run "offered 10000 joins/s with 10% malformed" --duration 20 --join-rate 10000 --malformed 10
