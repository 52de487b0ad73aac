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
#   shared      two trackers sharing one redis-server (--store), each taking
#               half of the nodes at the steady pace; every join answer may
#               list nodes of either tracker (skipped without redis-server)
#
#   bash bench/tracker_load.sh [--nodes N] [--games G] [--duration S] [--only shared]
#
# Defaults: 100000 nodes, 1000 games, 60 s steady and 20 s for each
# saturation run. Release build in $MIVORO_BENCH_BUILD (default build/bench),
# or the binaries in $MIVORO_TRACKER_BIN and $MIVORO_LOAD_BIN.
set -euo pipefail
cd "$(dirname "$0")/.."

nodes=100000
games=1000
duration=60
only=""
while (($#)); do
  case $1 in
    --only) only=$2; shift 2 ;;
    --nodes) nodes=$2; shift 2 ;;
    --games) games=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done

# MIVORO_TRACKER_BIN and MIVORO_LOAD_BIN name binaries built elsewhere
# (an older build run side by side with this one); nothing is built then.
build=${MIVORO_BENCH_BUILD:-build/bench}
if [[ -n ${MIVORO_TRACKER_BIN:-} && -n ${MIVORO_LOAD_BIN:-} ]]; then
  tracker_bin=$MIVORO_TRACKER_BIN
  load_bin=$MIVORO_LOAD_BIN
else
  if [[ ! -f $build/build.ninja ]]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIVORO_TESTS=OFF > /dev/null
  fi
  if ! nice cmake --build "$build" -j2 --target mivoro-tracker tracker_load > /tmp/tracker_load_build.log 2>&1; then
    cat /tmp/tracker_load_build.log >&2
    exit 1
  fi
  tracker_bin=$build/tools/mivoro-tracker
  load_bin=$build/bench/tracker_load
fi

work=$(mktemp -d /tmp/mivoro-tracker-load-XXXXXX)
tracker_pid=""
extra_pids=()
cleanup() {
  [[ -n $tracker_pid ]] && kill "$tracker_pid" 2> /dev/null && wait "$tracker_pid" 2> /dev/null
  for p in "${extra_pids[@]}"; do kill "$p" 2> /dev/null && wait "$p" 2> /dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# A fresh tracker on free ports, limits raised above the load (extra
# options, e.g. --store, after the output file's name).
start_tracker() {
  local out=${1:-$work/tracker.out}
  shift || true
  : > "$out"
  "$tracker_bin" --bind 127.0.0.1 --port 0 --http-port 0 --seed-dir "$work" \
    --max-nodes $((nodes * 2)) --max-games $((games * 4)) --max-holdings $((nodes * 8)) \
    "$@" > "$out" 2>&1 &
  tracker_pid=$!
  for ((i = 0; i < 100; i++)); do
    grep -q "ready" "$out" && break
    sleep 0.1
  done
  tracker_port=$(sed -n 's/.*udp\/tcp=127\.0\.0\.1:\([0-9]*\).*/\1/p' "$out")
  http_port=$(sed -n 's/.*http=127\.0\.0\.1:\([0-9]*\).*/\1/p' "$out")
  [[ -n $tracker_port ]] || { echo "the tracker did not start:"; cat "$out"; exit 1; }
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
if [[ -z $only ]]; then
  run steady --duration "$duration"
  run saturation --duration 20 --saturate --window 2048
  run "offered 10000 joins/s" --duration 20 --join-rate 10000
  run "offered 10000 joins/s with 10% malformed" --duration 20 --join-rate 10000 --malformed 10
fi

# Datagrams the system dropped at the UDP socket bound to 127.0.0.1:PORT
# (a full receive buffer) since it was opened.
socket_drops() {
  awk -v p="$(printf '%04X' "$1")" 'NR > 1 && $2 == "0100007F:" p {print $NF}' /proc/net/udp
}

# Two trackers, one redis-server; half of the nodes at each tracker.
shared() {
  if ! command -v redis-server > /dev/null; then
    echo "== shared: skipped, redis-server is not installed (scripts/setup.sh)"
    return
  fi
  echo "== shared: two trackers, one redis-server, $((nodes / 2)) nodes at each"
  local redis_port
  redis_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  mkdir -p "$work/redis"
  : > "$work/redis.out"
  redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no \
    --dir "$work/redis" > "$work/redis.out" 2>&1 &
  local redis_pid=$!
  extra_pids+=("$redis_pid")
  for ((i = 0; i < 100; i++)); do
    grep -q "Ready to accept" "$work/redis.out" && break
    sleep 0.1
  done
  local store=(--store "redis://127.0.0.1:$redis_port")
  start_tracker "$work/a.out" "${store[@]}"
  local pid_a=$tracker_pid port_a=$tracker_port http_a=$http_port
  extra_pids+=("$pid_a")
  start_tracker "$work/b.out" "${store[@]}"
  local pid_b=$tracker_pid port_b=$tracker_port http_b=$http_port
  extra_pids+=("$pid_b")
  tracker_pid=""
  local half=$((nodes / 2))
  local drops_before
  drops_before=$(awk '/^Udp:/ {n++; if (n == 2) print $6}' /proc/net/snmp)
  "$load_bin" --tracker "127.0.0.1:$port_a" --tracker-pid "$pid_a" --nodes "$half" \
    --games "$games" --duration "$duration" > "$work/load_a.out" 2>&1 &
  local load_a=$!
  "$load_bin" --tracker "127.0.0.1:$port_b" --tracker-pid "$pid_b" --nodes "$half" \
    --games "$games" --duration "$duration" --first-address 127.32.0.1 > "$work/load_b.out" 2>&1
  wait "$load_a" || true
  echo "  UDP receive buffer drops on this machine during the run: $(( $(awk '/^Udp:/ {n++; if (n == 2) print $6}' /proc/net/snmp) - drops_before ))"
  echo "  of them at the trackers' sockets: A $(socket_drops "$port_a"), B $(socket_drops "$port_b")"
  echo "-- nodes at tracker A"; cat "$work/load_a.out"
  echo "-- nodes at tracker B"; cat "$work/load_b.out"
  for t in "A $pid_a $http_a" "B $pid_b $http_b"; do
    set -- $t
    local rss
    rss=$(awk '/VmRSS/ {print $2}' "/proc/$2/status")
    curl -s "http://127.0.0.1:$3/status?from=0" | RSS=$rss NAME=$1 python3 -c '
import json, os, sys
s = json.load(sys.stdin)
n = s.get("node_count") or 1
rss = int(os.environ["RSS"]) * 1024
st = s.get("store", {})
p = s.get("packets", {})
print("  tracker %s: knows %s nodes, %s games; RSS %.1f MiB (%.0f bytes per node known); store connected %s (%s connects, last error \"%s\"), applied %s entries, bad %s; refused: %s" % (
    os.environ["NAME"], s.get("node_count"), s.get("game_count"), rss / 1048576.0, rss / n,
    st.get("connected"), st.get("connects"), st.get("last_error"), st.get("applied_entries"), st.get("bad_entries"),
    ", ".join("%s %s" % (k, v) for k, v in p.items() if k != "handled" and v) or "none"))
'
  done
  local keys used
  keys=$(redis-cli -p "$redis_port" DBSIZE)
  used=$(redis-cli -p "$redis_port" INFO memory | sed -n 's/^used_memory:\([0-9]*\).*/\1/p' | tr -d '\r')
  local stream redis_cpu
  stream=$(redis-cli -p "$redis_port" XLEN mivoro:changes)
  redis_cpu=$(awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$redis_pid/stat")
  python3 -c "
keys, used, stream, nodes = $keys, $used, $stream, $nodes
print('  redis: %d keys (%d node hashes + the change stream of %d entries), used_memory %.1f MiB, %.0f bytes per node; CPU %s s in all' % (
    keys, keys - 1, stream, used / 1048576.0, used / max(1, keys - 1), '$redis_cpu'))
"
  kill "$pid_a" "$pid_b" "$redis_pid" 2> /dev/null || true
  wait "$pid_a" "$pid_b" "$redis_pid" 2> /dev/null || true
  extra_pids=()
}
if [[ -z $only || $only == shared ]]; then
  shared
fi
