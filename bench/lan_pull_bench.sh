#!/usr/bin/env bash
# The LAN pull against an rsync daemon, both on 127.0.0.1, on one generated
# game tree of about 1 GiB (3 big files and 1000 small ones, under /tmp):
#
#   full      "mivoro pull" into an empty directory     | rsync -a
#   changed   1% of the bytes rewritten in pieces spread over 5 files (same
#             sizes, new times)                          | rsync -a -c (and rsync -a)
#   none      nothing changed                            | rsync -a
#
# plus one parallel hashing pass of the tree (find | xargs -P2 sha1sum), the
# least a pull that hashes every local block to know it is unchanged can take.
# Targets: full pull <= rsync -a; changed pull <= rsync -a -c; no-change pull
# <= 1.5x the hashing pass. Every figure is the median of ROUNDS runs, timed
# around the whole command (starting the program included); the source stays
# hot in the page cache, as does every copy (the pull writes its copy past
# the cache, so both copies are read once, untimed, before the changed case).
#
#   bash bench/lan_pull_bench.sh [--rounds N] [--big-mib MIB] [--piece-kib KIB] [--keep]
#
# --big-mib sets the size of each of the 3 big files (default 330, so the
# tree is about 1040 MiB), --piece-kib the size of the rewritten pieces
# (default 128: 80 pieces of the 1% in all). The Release build goes to
# $MIVORO_BENCH_BUILD (default build/bench); $MIVORO_BENCH_BIN names another
# mivoro program to measure. rsync is installed with apt-get when missing.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=3
big_mib=330
piece_kib=128
keep=0
while (($#)); do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --big-mib) big_mib=$2; shift 2 ;;
    --piece-kib) piece_kib=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,24p' "$0"; exit 0 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done

if ! command -v rsync > /dev/null; then
  echo "installing rsync"
  if ! { apt-get update -qq && apt-get install -y -qq rsync; } > /tmp/lan_pull_bench_apt.log 2>&1; then
    cat /tmp/lan_pull_bench_apt.log >&2
    echo "rsync is missing and cannot be installed" >&2
    exit 1
  fi
fi

build=${MIVORO_BENCH_BUILD:-build/bench}
if [[ -n ${MIVORO_BENCH_BIN:-} ]]; then
  mivoro=$(realpath "$MIVORO_BENCH_BIN")
else
  if [[ ! -f $build/build.ninja ]]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIVORO_TESTS=OFF > /dev/null
  fi
  if ! nice cmake --build "$build" -j2 --target mivoro > /tmp/lan_pull_bench_build.log 2>&1; then
    cat /tmp/lan_pull_bench_build.log >&2
    exit 1
  fi
  mivoro=$PWD/$build/tools/mivoro
fi
echo "measuring $mivoro"

work=$(mktemp -d /tmp/mivoro-pull-bench-XXXXXX)
src=$work/src
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2> /dev/null || true; done
  if ((keep)); then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

need=$(( (big_mib * 3 + 100) * 3 * 1024 + 512 * 1024 ))  # source, two copies, margin (KiB)
avail=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if ((avail < need)); then
  echo "not enough space under /tmp: $avail KiB free, $need KiB needed" >&2
  exit 1
fi

# The game: 3 big packs and 1000 small files of 1 to 100 KiB in nested
# directories. Random bytes from a fixed seed, so every run sees one tree.
python3 - "$src" "$big_mib" <<'EOF'
import os, random, sys
root, big_mib = sys.argv[1], int(sys.argv[2])
rng = random.Random(20261213)
pool = rng.randbytes(8 << 20)
def write(rel, size):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left:
            at = rng.randrange(0, len(pool) - (1 << 20))
            n = min(left, 1 << 20)
            f.write(pool[at:at + n])
            left -= n
total = 0
for i in range(3):
    size = (big_mib << 20) + rng.randrange(0, 1 << 20)
    write("data/pack%d.pak" % i, size)
    total += size
dirs = ["bin", "config", "scripts/ai", "scripts/ui", "data/maps", "data/sound/voice", "movies"]
for i in range(1000):
    size = rng.randint(1 << 10, 100 << 10)
    write("%s/d%02d/file%04d.dat" % (dirs[i % len(dirs)], i % 23, i), size)
    total += size
print("generated 3 big and 1000 small files, %.0f MiB" % (total / 1048576.0))
EOF

game=777
"$mivoro" --log "$work/seed-log" seed "$src" --game "$game" > "$work/seed.log" 2>&1 || { cat "$work/seed.log"; exit 1; }
id=$(tail -c 20 "$src/.mivoro_seed_info" | xxd -p -c 40 | tr a-f A-F)

# Free ports: the node's UDP port P (its TCP port is P + 10) and rsync's.
free_port() {
  python3 -c 'import socket
for p in range(20000 + __import__("random").randrange(0, 20000), 65000, 7):
    try:
        for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
            for q in (p, p + 10):
                s = socket.socket(socket.AF_INET, kind); s.bind(("127.0.0.1", q)); s.close()
        print(p); break
    except OSError: pass'
}
port=$(free_port)
: > "$work/share.out"
"$mivoro" --log "$work/share-log" share "$src" --port "$port" > "$work/share.out" 2>&1 &
pids+=($!)
for ((i = 0; i < 600; i++)); do
  grep -q "share: running" "$work/share.out" && break
  kill -0 "${pids[-1]}" 2> /dev/null || { cat "$work/share.out"; exit 1; }
  sleep 0.1
done
grep -q "share: running" "$work/share.out" || { echo "the share did not start"; cat "$work/share.out"; exit 1; }

rport=$(free_port)
cat > "$work/rsyncd.conf" <<EOF
pid file = $work/rsyncd.pid
use chroot = no
uid = $(id -u)
gid = $(id -g)
[game]
path = $src
read only = yes
exclude = .mivoro_*
EOF
rsync --daemon --no-detach --address=127.0.0.1 --port="$rport" --config="$work/rsyncd.conf" \
      --log-file="$work/rsyncd.log" &
pids+=($!)
for ((i = 0; i < 100; i++)); do
  rsync "rsync://127.0.0.1:$rport/" > /dev/null 2>&1 && break
  sleep 0.1
done

pull() {
  "$mivoro" --log "$work/pull-log" pull "127.0.0.1:$((port + 10))" "$game" "$id" "$1" > "$work/pull.out" 2>&1 ||
    { echo "pull failed:" >&2; tail -5 "$work/pull.out" >&2; return 1; }
}
rsync_a() { rsync -a "rsync://127.0.0.1:$rport/game/" "$1/"; }
rsync_ac() { rsync -a -c "rsync://127.0.0.1:$rport/game/" "$1/"; }
hash_pass() { find "$1" -type f -print0 | xargs -0 -P2 -n 64 sha1sum > /dev/null; }
warm() { find "$1" -type f -print0 | xargs -0 cat > /dev/null; }

# Seconds of one command (its output goes to a file).
timed() {
  local t0=$EPOCHREALTIME
  "$@" >> "$work/commands.out" 2>&1 || { echo "failed: $*" >&2; tail -5 "$work/commands.out" >&2; return 1; }
  awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }'
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
meets() { awk -v r="$1" -v t="$2" 'BEGIN { print (r <= t ? "met" : "NOT met") }'; }
same_as_source() {
  if diff -r --exclude='.mivoro_*' "$src" "$1" > /dev/null; then echo "equal to the source"; else
    echo "DIFFERS FROM THE SOURCE"; fi
}

# The 1% change: pieces of piece_kib rewritten at spread offsets of the 3
# big files and the 2 largest small ones, sizes kept, times new. The same
# pieces each round, so every pull and rsync run repairs the same bytes.
change_piece_list() {
  python3 - "$src" "$piece_kib" > "$work/pieces" <<'EOF'
import os, random, sys
root, piece = sys.argv[1], int(sys.argv[2]) << 10
files = []
for d, _, names in os.walk(root):
    for n in names:
        if not n.startswith(".mivoro"):
            p = os.path.join(d, n)
            files.append((os.path.getsize(p), os.path.relpath(p, root)))
files.sort(reverse=True)
chosen = files[:3] + files[3:5]
budget = sum(s for s, _ in files) // 100
rng = random.Random(5)
# Most of the 1% in the big files, a whole piece-or-less in each small one.
small = [min(s, piece) for s, _ in chosen[3:]]
left = budget - sum(small)
count = max(1, left // piece)
for size, rel in chosen[3:]:
    print(rel, 0, min(size, piece))
per = [count // 3 + (1 if i < count % 3 else 0) for i in range(3)]
for (size, rel), n in zip(chosen[:3], per):
    stride = size // n
    for k in range(n):
        off = k * stride + rng.randrange(0, max(1, stride - piece))
        print(rel, off, piece)
EOF
}
apply_change() {
  local dir=$1
  python3 - "$dir" "$work/pieces" <<'EOF'
import os, sys
root = sys.argv[1]
for line in open(sys.argv[2]):
    rel, off, n = line.split()
    with open(os.path.join(root, rel), "r+b") as f:
        f.seek(int(off))
        f.write(os.urandom(int(n)))
EOF
  awk '{ print $1 }' "$work/pieces" | sort -u | while read -r rel; do touch "$dir/$rel"; done
}

change_piece_list
changed_bytes=$(awk '{ s += $3 } END { print s }' "$work/pieces")
tree_bytes=$(find "$src" -type f ! -name '.mivoro_*' -printf '%s\n' | awk '{ s += $1 } END { print s }')
printf 'tree: %d files, %.0f MiB; change: %d pieces, %.2f MiB = %.2f%% over %d files\n' \
  "$(find "$src" -type f ! -name '.mivoro_*' | wc -l)" "$(awk -v b="$tree_bytes" 'BEGIN { print b / 1048576 }')" \
  "$(wc -l < "$work/pieces")" "$(awk -v b="$changed_bytes" 'BEGIN { print b / 1048576 }')" \
  "$(awk -v a="$changed_bytes" -v b="$tree_bytes" 'BEGIN { print 100 * a / b }')" \
  "$(awk '{ print $1 }' "$work/pieces" | sort -u | wc -l)"
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) (shared with other builds)"

# Warm the page cache with the source.
cat $(find "$src" -type f) > /dev/null

declare -A t
for key in pull_full pull_change pull_none rs_full rs_change rs_change_plain rs_none hash; do t[$key]=""; done
pd=$work/pull-dst
rd=$work/rsync-dst
for ((r = 1; r <= rounds; r++)); do
  rm -rf "$pd" "$rd"
  sync
  # The first copy after the deletes finds the file system busiest: the
  # two take turns going first.
  if ((r % 2)); then
    a=$(timed pull "$pd")
    sync
    b=$(timed rsync_a "$rd")
  else
    b=$(timed rsync_a "$rd")
    sync
    a=$(timed pull "$pd")
  fi
  apply_change "$pd"; apply_change "$rd"
  sync
  # The pull writes past the page cache (rsync through it): both copies are
  # read into the cache first, so the changed case compares like with like.
  warm "$pd"; warm "$rd"
  c=$(timed pull "$pd")
  d=$(timed rsync_ac "$rd")
  apply_change "$rd"
  sync
  e=$(timed rsync_a "$rd")
  f=$(timed pull "$pd")
  g=$(timed rsync_a "$rd")
  h=$(timed hash_pass "$pd")
  t[pull_full]+=" $a" t[rs_full]+=" $b" t[pull_change]+=" $c" t[rs_change]+=" $d"
  t[rs_change_plain]+=" $e" t[pull_none]+=" $f" t[rs_none]+=" $g" t[hash]+=" $h"
  printf '  round %d: full pull %s s, rsync -a %s s | 1%% pull %s s, rsync -a -c %s s, rsync -a %s s | no-change pull %s s, rsync -a %s s | hashing pass %s s\n' \
    "$r" "$a" "$b" "$c" "$d" "$e" "$f" "$g" "$h"
done
echo "pull copy: $(same_as_source "$pd"); rsync copy: $(same_as_source "$rd")"

m() { median ${t[$1]}; }
pf=$(m pull_full) rf=$(m rs_full) pc=$(m pull_change) rc=$(m rs_change) rcp=$(m rs_change_plain)
pn=$(m pull_none) rn=$(m rs_none) hp=$(m hash)
echo "medians of $rounds runs:"
printf '  full pull       %7.3f s | rsync -a      %7.3f s | ratio %s (target <= 1.00: %s)\n' \
  "$pf" "$rf" "$(ratio "$pf" "$rf")" "$(meets "$(ratio "$pf" "$rf")" 1.00)"
printf '  1%% pull         %7.3f s | rsync -a -c   %7.3f s | ratio %s (target <= 1.00: %s); rsync -a %.3f s\n' \
  "$pc" "$rc" "$(ratio "$pc" "$rc")" "$(meets "$(ratio "$pc" "$rc")" 1.00)" "$rcp"
printf '  no-change pull  %7.3f s | hashing pass  %7.3f s | ratio %s (target <= 1.50: %s); rsync -a %.3f s\n' \
  "$pn" "$hp" "$(ratio "$pn" "$hp")" "$(meets "$(ratio "$pn" "$hp")" 1.50)" "$rn"
