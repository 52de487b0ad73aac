#!/usr/bin/env bash
# The LAN part of the demonstration: "mivoro" nodes on 127.0.0.1 order each
# other around. A push, a deploy and a delete to a node that trusts this
# machine; a push to a node that trusts only another address, refused; and
# a pull that brings a damaged copy (a few blocks changed, an extra file)
# back to the game, fetching only the damaged blocks.
#   scripts/demo_lan.sh BUILD_DIR WORK_DIR
# Everything is made under WORK_DIR/lan; every node started here is stopped
# at the end. Exits non-zero when a step fails.
set -euo pipefail
build=$(cd "${1:?usage: demo_lan.sh BUILD_DIR WORK_DIR}" && pwd)
mkdir -p "${2:?usage: demo_lan.sh BUILD_DIR WORK_DIR}"
work=$(cd "$2" && pwd)/lan
mivoro="$build/tools/mivoro"
tracker="$build/tools/mivoro-tracker"
rm -rf "$work"
mkdir -p "$work"
cd "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
say() { printf '\n\033[1m%s\033[0m\n' "$*"; }
fail() { echo "   FAILED: $*" >&2; exit 1; }
# Waits up to 60 s for a line matching $2 in the file $1.
wait_line() {
  for _ in $(seq 600); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  fail "no \"$2\" in $1"
}
# The first UDP port from $1 on (steps of 20) whose UDP port and TCP port + 10 are free.
free_pair() {
  python3 - "$1" <<'PY'
import socket, sys
p = int(sys.argv[1])
while p < 60000:
    try:
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("", p))
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM); t.bind(("", p + 10))
        u.close(); t.close(); print(p); break
    except OSError:
        p += 20
PY
}
# Runs a mivoro command, showing its lines indented (of a run of progress
# lines only the last); $? is its status.
run() {
  "$mivoro" --log "$work/library.log" "$@" 2>&1 |
    awk '/ bytes\), / { last = $0; next } { if (last != "") print "   " last; last = ""; print "   " $0 }
         END { if (last != "") print "   " last }'
  return "${PIPESTATUS[0]}"
}
same() { diff -r --exclude=.mivoro_bitmap_info "$1" "$2" > /dev/null; }

say "LAN 1. Two nodes: the server (this program's orders) and a client node"
game="$work/server/Lan Game"
mkdir -p "$game/data" "$game/saves"
head -c 2500000 /dev/urandom > "$game/data/world.pak"
head -c 300000 /dev/urandom > "$game/data/sounds.pak"
printf 'lan\n' > "$game/LanGame.exe"
url=$("$mivoro" --log "$work/library.log" seed "$game" --game 51 --name "Lan Game" \
      --exe LanGame.exe --block-size 65536 --publish "$work/seeds" | tail -n 1)
hash=$(sed -E 's/.*&([0-9A-F]{40})=.*/\1/' <<<"$url")
echo "   game: $url"
"$tracker" --bind 127.0.0.1 --port 0 --http-port 0 --keepalive 5 --seed-dir "$work/seeds" \
  > tracker.out 2>&1 &
pids+=($!)
wait_line tracker.out "ready udp/tcp="
tport=$(sed -nE 's/.*udp\/tcp=127\.0\.0\.1:([0-9]+).*/\1/p' tracker.out)
hport=$(sed -nE 's/.*http=127\.0\.0\.1:([0-9]+).*/\1/p' tracker.out)
client_port=$(free_pair 17700)
client="127.0.0.1:$((client_port + 10))"
"$mivoro" --log "$work/client.log" node --port "$client_port" --tracker "127.0.0.1:$tport" \
  --name-server "127.0.0.1:$hport" --save-dir "$work/client/Deployed" > client.out 2>&1 &
pids+=($!)
wait_line client.out "node: running"
echo "   client node on $client trusts 127.0.0.1 (the default); deploys go to client/Deployed"

say "LAN 2. Push: the client's copy is made equal to the server's game"
run push "$client" "$game" "$work/client/Pushed" || fail "push"
same "$game" "$work/client/Pushed" || fail "the pushed copy differs"
echo "   client/Pushed is identical to the game"

say "LAN 3. Deploy: the client downloads the game from the swarm"
run deploy "$client" "$url" --share "$game" --tracker "127.0.0.1:$tport" || fail "deploy"
grep -m1 "deploy goes to" client.out | sed 's/^/   client /'
same "$game" "$work/client/Deployed" || fail "the deployed copy differs"
echo "   client/Deployed is identical to the game"

say "LAN 4. Delete: the pushed copy is removed; the root is refused"
run delete "$client" 51 "$hash" "$work/client/Pushed" || fail "delete"
[ ! -e "$work/client/Pushed" ] || fail "client/Pushed still exists"
if run delete "$client" 51 "$hash" /; then fail "a delete of / was carried out"; fi

say "LAN 5. A node that trusts only 127.0.0.2 refuses the server's push"
strict_port=$(free_pair $((client_port + 20)))
"$mivoro" --log "$work/strict.log" node --port "$strict_port" --orderer 127.0.0.2 \
  > strict.out 2>&1 &
pids+=($!)
wait_line strict.out "node: running"
if run push "127.0.0.1:$((strict_port + 10))" "$game" "$work/strict/Pushed"; then
  fail "an untrusted push was carried out"
fi
wait_line strict.out "order from 127.0.0.1"
grep -m1 "order from 127.0.0.1" strict.out | sed 's/^/   strict /'
[ ! -e "$work/strict" ] || fail "the refused push left files"

say "LAN 6. Pull: a damaged copy with an extra file is brought back to the game"
share_port=$(free_pair $((strict_port + 20)))
"$mivoro" --log "$work/share.log" share "$game" --port "$share_port" > share.out 2>&1 &
pids+=($!)
wait_line share.out "share: running"
copy="$work/client/Damaged"
cp -r "$game" "$copy"
rm -f "$copy/.mivoro_bitmap_info"
# Three blocks of 64 KiB damaged: two in one file, one in another.
for at in 70000 1500000; do printf 'XXXX' | dd of="$copy/data/world.pak" bs=1 seek=$at conv=notrunc status=none; done
printf 'YYYY' | dd of="$copy/data/sounds.pak" bs=1 seek=200000 conv=notrunc status=none
printf 'not in the game\n' > "$copy/data/extra.txt"
pulled=$("$mivoro" --log "$work/library.log" pull "127.0.0.1:$((share_port + 10))" 51 "$hash" \
         "$copy" 2>&1) || { echo "$pulled" | sed 's/^/   /'; fail "pull"; }
fetched=$(grep -oE 'fetching [0-9]+ of [0-9]+ bytes' <<<"$pulled" | tail -n 1 | cut -d' ' -f2)
[ -n "$fetched" ] || { echo "$pulled" | sed 's/^/   /'; fail "the pull reported no transfer"; }
total=$(sed -E 's/^MVR:\/\/[^&]*&([0-9]+)&.*/\1/' <<<"$url")
grep -E '^pull: (game|fetching)' <<<"$pulled" | tail -n 2 | sed 's/^/   /'
tail -n 1 <<<"$pulled" | sed 's/^/   /'
echo "   fetched $fetched of $total bytes: the 3 damaged blocks ($((3 * 65536)) bytes)"
[ "$fetched" -eq $((3 * 65536)) ] || fail "expected only the 3 damaged blocks to travel"
[ ! -e "$copy/data/extra.txt" ] || fail "the extra file is still there"
same "$game" "$copy" || fail "the pulled copy differs"
echo "   the extra file is gone; client/Damaged is identical to the game"
