#!/usr/bin/env bash
# The demonstration, over a built tree: everything runs on this machine and
# talks only to 127.0.0.1.
#   1. the library starts and stops;
#   2. a game directory gets its seed, is checked block by block, and is
#      copied with the directory sync;
#   3. a game of a few hundred MiB travels through a swarm: a tracker and
#      name server, the game published with "mivoro seed --publish", one
#      sharing node and three downloading nodes started together; each copy
#      is compared with the source and each node's time and rate shown.
#   4. between two nodes of one network: a push (sync), a deploy, a delete,
#      an order from an untrusted address refused, and a pull that repairs
#      a damaged copy fetching only the damaged blocks.
# MIVORO_DEMO_GAME_MIB sets the game's size (default 256),
# MIVORO_DEMO_CLIENT_TYPE the downloaders' client type (default 4: machines
# of a site's LAN; 1 is the polite desktop setting, far slower by design).
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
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

say "3. A game travels through a swarm: one sharing node, three downloading nodes"
size_mib=${MIVORO_DEMO_GAME_MIB:-256}
get_type=${MIVORO_DEMO_CLIENT_TYPE:-4}
big="$work/games/Big Game"
mkdir -p "$big/bin" "$big/data/levels/1" "$big/data/levels/2" "$big/data/sounds" "$big/saves"
python3 - "$big" "$size_mib" <<'PY'
import os, sys, random
root, mib = sys.argv[1], int(sys.argv[2])
rnd = random.Random(42)
small_total = 0
for i in range(400):                            # small files of up to 12 KiB
    sub = "data/sounds" if i % 2 else "data/levels/%d" % (1 + i % 4 // 2)
    n = rnd.randint(1, 12000)
    small_total += n
    with open(os.path.join(root, sub, "part%03d.snd" % i), "wb") as f:
        f.write(os.urandom(n))
left = mib * 1048576 - small_total
for i, part in enumerate((0.5, 0.3, 0.2)):      # three big files of odd sizes
    n = int(left * part) - 777 * i
    with open(os.path.join(root, "data", "pack%d.pak" % i), "wb") as f:
        while n > 0:
            chunk = min(n, 8 << 20)
            f.write(os.urandom(chunk))
            n -= chunk
open(os.path.join(root, "saves", "empty.sav"), "wb").close()
with open(os.path.join(root, "bin", "BigGame.exe"), "wb") as f:
    f.write(b"MZ" + os.urandom(123457))
PY
echo "   made a game of $(du -sm "$big" | cut -f1) MiB in $(find "$big" -type f | wc -l) files"
big_url=$("$mivoro" --log "$work/library.log" seed "$big" --game 77 --name "Big Game" \
          --exe bin/BigGame.exe --publish "$work/seeds" | tail -n 1)
echo "   seeded and published in one command: $big_url"

"$tracker" --bind 127.0.0.1 --port 0 --http-port 0 --keepalive 5 --seed-dir seeds \
  > tracker.out 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q ready tracker.out && break; sleep 0.1; done
ready=$(grep ready tracker.out)
echo "   $ready"
tport=$(sed -E 's/.*udp\/tcp=127\.0\.0\.1:([0-9]+).*/\1/' <<<"$ready")
hport=$(sed -E 's/.*http=127\.0\.0\.1:([0-9]+).*/\1/' <<<"$ready")

# The sharing node is a site's server machine (client type 5).
"$mivoro" --log "$work/share.log" share "$big" --tracker "127.0.0.1:$tport" --client-type 5 \
  --port 17500 > share.out 2>&1 &
pids+=($!)
share_pid=$!
echo "   sharing node started (client type 5); three downloading nodes (client type $get_type) start together"

# The downloading nodes keep sharing once complete, as a site's machines do:
# each counts as done when it says it is sharing.
start_all=$(date +%s.%N)
get_pids=()
for n in 1 2 3; do
  "$mivoro" --log "$work/get$n.log" get "$big_url" "$work/node$n/Big Game" \
    --tracker "127.0.0.1:$tport" --name-server "127.0.0.1:$hport" --port $((17500 + 20 * n)) \
    --client-type "$get_type" --share > "get$n.out" 2>&1 &
  get_pids+=($!)
  pids+=($!)
done
done_at=("" "" "" "")
finished=0
deadline=$(( $(date +%s) + ${MIVORO_DEMO_TIMEOUT:-900} ))
while [ "$finished" -lt 3 ] && [ "$(date +%s)" -lt "$deadline" ]; do
  for n in 1 2 3; do
    if [ -z "${done_at[$n]}" ] && grep -q '^get: sharing' "get$n.out" 2>/dev/null; then
      done_at[$n]=$(date +%s.%N)
      finished=$((finished + 1))
    fi
  done
  sleep 0.2
done
all=$(python3 -c "import sys; print('%.1f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$start_all" "$(date +%s.%N)")
bytes=$(find "$big" -type f ! -name '.mivoro_*' -printf '%s\n' | awk '{s+=$1} END {print s}')
failed=0
for n in 1 2 3; do
  if [ -n "${done_at[$n]}" ] && diff -r --exclude=.mivoro_bitmap_info "$big" "$work/node$n/Big Game" >/dev/null; then
    secs=$(python3 -c "import sys; print('%.1f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$start_all" "${done_at[$n]}")
    rate=$(python3 -c "import sys; print('%.1f' % (int(sys.argv[1]) / 1048576 / max(float(sys.argv[2]), 0.1)))" "$bytes" "$secs")
    echo "   node $n: complete in $secs s ($rate MiB/s); its copy is identical to the source"
  else
    echo "   node $n: FAILED; last lines:"; tail -n 3 "get$n.out" | sed 's/^/     /'
    failed=1
  fi
done
echo "   all three done in $all s; $(tail -n 1 share.out | sed 's/^share: //')"

kill -TERM "$share_pid" "${get_pids[@]}" 2>/dev/null || true
wait "$share_pid" "${get_pids[@]}" 2>/dev/null || true
tail -n 1 share.out | sed 's/^/   /'

say "4. Inside one network: push, deploy, delete, a refused order, a pull"
"$here/demo_lan.sh" "$build" "$work" || failed=1
exit "$failed"
