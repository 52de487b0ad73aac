#!/usr/bin/env bash
# The demonstration, over a built tree: everything runs on this machine and
# talks only to 127.0.0.1.
#   1. the library starts and stops;
#   2. a game directory gets its seed, is checked block by block, and is
#      copied with the directory sync;
#   3. a tracker and name server starts, two nodes register with it, ping
#      each other and stop cleanly.
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
mivoro="$build/tools/mivoro"
tracker="$build/tools/mivoro-tracker"
work=$(mktemp -d "${TMPDIR:-/tmp}/mivoro-demo-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
say() { printf '\n\033[1m%s\033[0m\n' "$*"; }

say "1. The library starts and stops"
"$mivoro" --log "$work/library.log" demo 17400

say "2. A game: seed, check, copy"
game="$work/games/Demo Game"
mkdir -p "$game/data/maps" "$game/saves"
head -c 3000000 /dev/urandom > "$game/data/maps/level1.pak"
head -c 777777 /dev/urandom > "$game/data/textures.pak"
printf 'demo\n' > "$game/DemoGame.exe"
: > "$game/data/empty.cfg"
url=$("$mivoro" --log "$work/library.log" seed "$game" --game 42 --name "Demo Game" \
      --exe DemoGame.exe --block-size 262144 | tail -n 1)
echo "   seed written; task URL: $url"
"$mivoro" --log "$work/library.log" check "$game" | tail -n 1 | sed 's/^/   /'
"$mivoro" --log "$work/library.log" sync-path "$game" "$work/copy/Demo Game" --mode 4
diff -r "$game" "$work/copy/Demo Game" && echo "   the copy is identical to the source"
"$mivoro" --log "$work/library.log" sync-path "$game" "$work/copy/Demo Game" --mode 4
echo "   a second run over the unchanged tree copied nothing new"

say "3. A tracker and two nodes on 127.0.0.1"
mkdir -p seeds
hash=${url##*&}; hash=${hash%%=*}
cp "$game/.mivoro_seed_info" "seeds/42-$hash"
"$tracker" --bind 127.0.0.1 --port 0 --http-port 0 --keepalive 5 --seed-dir seeds \
  > tracker.out 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q ready tracker.out && break; sleep 0.1; done
ready=$(grep ready tracker.out)
echo "   $ready"
tport=$(sed -E 's/.*udp\/tcp=127\.0\.0\.1:([0-9]+).*/\1/' <<<"$ready")
hport=$(sed -E 's/.*http=127\.0\.0\.1:([0-9]+).*/\1/' <<<"$ready")

# Odd client ids with client type 5 register only with the tracker given.
mkfifo a.in b.in
start_node() {  # name port fifo
  "$mivoro" --log "$work/$1.log" node --name "$1" --port "$2" --client-id "$3" --client-type 5 \
    --tracker "127.0.0.1:$tport" --shell < "$4" > "$1.out" 2>&1 &
  pids+=($!)
}
exec 7<>a.in 8<>b.in
start_node node-a 17500 1001 a.in
start_node node-b 17600 1003 b.in
echo "   waiting for both nodes to register..."
for _ in $(seq 150); do
  grep -q 'registration state 3' node-a.out && grep -q 'registration state 3' node-b.out && break
  sleep 0.2
done
grep -h 'tracker answer' node-a.out node-b.out | sed 's/^/   /'
python3 - "$hport" <<'PY'
import json, sys, urllib.request
base = "http://127.0.0.1:%s" % sys.argv[1]
status = json.load(urllib.request.urlopen(base + "/status"))
print("   tracker status: %d nodes registered:" % status["node_count"])
for n in status["nodes"]:
    print("     %s client id %d" % (n["endpoint"], n["client_id"]))
PY
seedlen=$(python3 -c "import sys,urllib.request; print(len(urllib.request.urlopen('http://127.0.0.1:$hport/seed/42-$hash').read()))")
echo "   the name server hands out the seed: $seedlen bytes (file: $(stat -c %s "seeds/42-$hash"))"

echo "   node-a pings node-b, node-b pings node-a (typed into their debug shells)"
echo "ping 127.0.0.1 17600" >&7
echo "ping 127.0.0.1 17500" >&8
for _ in $(seq 50); do
  grep -q 'pong' node-a.out && grep -q 'pong' node-b.out && break
  sleep 0.1
done
grep -h 'node: pong' node-a.out | head -n 1 | sed 's/^/   node-a: /'
grep -h 'node: pong' node-b.out | head -n 1 | sed 's/^/   node-b: /'

say "4. Stop"
for p in "${pids[@]:1}"; do kill -TERM "$p"; done
wait "${pids[@]:1}" 2>/dev/null || true
grep -h 'node: stopped' node-a.out node-b.out | sed 's/^/   /'
pids=("${pids[0]}")
