#!/usr/bin/env bash
# Copies trees with P2PSyncPath (mirror mode) and with "cp -a", hot in the
# page cache, and prints per tree: cp -a, the first copy against cp -a
# (target <= 1.10x) and the re-run over the unchanged tree against the first
# copy (target <= 5%). The copy and the re-run are timed around the call
# inside a small host program (bench/sync_path_call.cpp), as a running host
# calls the library; the re-run is also shown as the "mivoro sync-path"
# command, whose figure adds starting the program. Every figure is the best
# of ROUNDS runs. Beside the re-run it prints the bare walk: a minimal program
# (bench/bare_tree_walk.cpp) that only reads every directory of both trees
# and looks at every entry once, one thread per tree. A re-run that checks
# every entry cannot be faster.
#
#   bash bench/sync_path_bench.sh [--rounds N] [--game-mib MIB] [--no-game] [TREE...]
#
# Without TREE the trees are /usr/include (many small files, the hard case),
# /usr/lib/gcc (compilers and their headers: a few big files among many
# small ones) and a generated game-like tree of about MIB MiB (default
# 1536): a few hundred files of 100 KiB to 64 MiB in nested directories plus
# a few thousand small ones. The generated tree and all copies live under
# the build directory and are removed at the end. The Release build goes to
# $MIVORO_BENCH_BUILD (default build/syncperf-rel); $MIVORO_BENCH_BIN names
# another mivoro program to measure as the command (an older build, say).
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=5
game_mib=1536
with_game=1
trees=()
while (($#)); do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --game-mib) game_mib=$2; shift 2 ;;
    --no-game) with_game=0; shift ;;
    -h|--help) sed -n '2,23p' "$0"; exit 0 ;;
    *) trees+=("$1"); shift ;;
  esac
done
if ((${#trees[@]} == 0)); then
  trees=(/usr/include)
  [[ -d /usr/lib/gcc ]] && trees+=(/usr/lib/gcc)
else
  with_game=0
fi

build=${MIVORO_BENCH_BUILD:-build/syncperf-rel}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIVORO_SANITIZE=OFF \
      -DMIVORO_BENCH=OFF -DMIVORO_TESTS=OFF > /dev/null
if [[ -n ${MIVORO_BENCH_BIN:-} ]]; then
  mivoro=$(realpath "$MIVORO_BENCH_BIN")
else
  mivoro=$PWD/$build/tools/mivoro
fi
if ! ninja -C "$build" -j2 mivoro > "$build/sync_path_bench_build.log" 2>&1; then
  cat "$build/sync_path_bench_build.log"
  exit 1
fi
echo "measuring P2PSyncPath of $PWD/$build/src/libmivoro.so and the command $mivoro"
caller=$build/sync_path_call
c++ -O2 -std=c++20 -Wall -Wextra -Iinclude -o "$caller" bench/sync_path_call.cpp \
    -L"$build/src" -lmivoro -Wl,-rpath,"$PWD/$build/src"
walker=$build/bare_tree_walk
c++ -O2 -std=c++20 -pthread -Wall -Wextra -o "$walker" bench/bare_tree_walk.cpp

work=$(mktemp -d "$PWD/$build/sync-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$work/library.log

# A game installation: big data files in nested directories, many small
# configuration and script files. Fixed seed, so every run sees the same tree.
make_game_tree() {
  local root=$1 mib=$2
  local need=$(( (mib * 3 + 1024) * 1024 ))  # source, two copies and a margin, KiB
  local avail
  avail=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
  if ((avail < need)); then
    echo "not enough space for a ${mib} MiB game tree under $work" >&2
    return 1
  fi
  python3 - "$root" "$mib" <<'EOF'
import math, os, random, sys
root, mib = sys.argv[1], int(sys.argv[2])
rng = random.Random(20240601)
target = mib << 20
small = [rng.randint(200, 64 << 10) for _ in range(3000)]
big, total = [], sum(small)
while total < target:
    size = int(math.exp(rng.uniform(math.log(100 << 10), math.log(64 << 20))))
    size = min(size, target - total) if target - total > (100 << 10) else size
    big.append(size)
    total += size
dirs = ["bin", "data", "data/maps", "data/maps/city", "data/maps/desert", "data/sound",
        "data/sound/voice/zh", "data/textures/hd", "data/textures/sd", "movies",
        "config", "scripts/ai", "scripts/ui", "plugins/x64"]
block = os.urandom(1 << 20)
def write(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left, at = size, 0
        while left:
            n = min(left, len(block) - at)
            f.write(block[at:at + n])
            left -= n
            at = (at + 7919) % (len(block) // 2)  # not one repeated block
for i, size in enumerate(big):
    write(os.path.join(root, dirs[i % 6 + 1 if i % 3 else i % len(dirs)], "pack%03d.pak" % i), size)
for i, size in enumerate(small):
    write(os.path.join(root, dirs[i % len(dirs)], "s%02d" % (i % 40), "file%04d.cfg" % i), size)
write(os.path.join(root, "bin", "game.exe"), 24 << 20)
print("generated %d big and %d small files, %.0f MiB" % (len(big), len(small), (total + (24 << 20)) / 1048576))
EOF
}

now() { date +%s.%N; }
# Seconds of one command.
timed() {
  local t0 t1
  t0=$(now)
  "$@" > /dev/null
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }'
}
# Seconds of one P2PSyncPath call, timed inside the calling program.
call_time() {
  "$caller" "$@" | awk '$1 == "call" { t = $2 } END { if (t == "") exit 1; print t }'
}
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b ? a : b) }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
ratio() { awk -v a="$1" -v b="$2" -v k="$3" 'BEGIN { printf "%.3f", k * a / b }'; }
meets() { awk -v r="$1" -v t="$2" 'BEGIN { print (r <= t ? "met" : "NOT met") }'; }

summary=()
bench_tree() {
  local tree=$1 name=$2
  # Warm the page cache with the source.
  cp -a "$tree" "$work/warm" && rm -rf "$work/warm"
  local best_cp=999 best_first=999 best_rerun=999 best_cmd=999 best_walk=999
  local t_cp t_first t_rerun t_cmd t_walk
  local all_cp=() all_first=() all_rerun=()
  # Every run starts from the same state: no copy on disk, nothing dirty.
  # The two programs take turns going first.
  local same=0
  for ((i = 1; i <= rounds; i++)); do
    local order=(cp mv)
    ((i % 2)) || order=(mv cp)
    for tool in "${order[@]}"; do
      rm -rf "$work/$tool"
      sync
      if [[ $tool == cp ]]; then
        t_cp=$(timed cp -a "$tree" "$work/cp")
      else
        t_first=$(call_time "$tree" "$work/mv" 4)
        sync
        t_rerun=$(call_time "$tree" "$work/mv" 4)
        t_cmd=$(timed "$mivoro" --log "$log" sync-path "$tree" "$work/mv" --mode 4)
        # One pass in a fresh process, as the re-run gets: later passes
        # find their memory and the processor's caches already warm.
        t_walk=$("$walker" --passes 1 "$tree" "$work/mv" | awk '{ printf "%.6f", $1 / 1000 }')
        if ((i == rounds)) && diff -r --no-dereference "$tree" "$work/mv" > /dev/null; then
          same=1
        fi
      fi
      rm -rf "$work/$tool"
    done
    printf '  round %d: cp -a %.3f s, P2PSyncPath %.3f s, re-run %.4f s, as the command %.4f s, bare walk %.4f s\n' \
      "$i" "$t_cp" "$t_first" "$t_rerun" "$t_cmd" "$t_walk"
    all_cp+=("$t_cp") all_first+=("$t_first") all_rerun+=("$t_rerun")
    best_cp=$(min "$t_cp" "$best_cp")
    best_first=$(min "$t_first" "$best_first")
    best_rerun=$(min "$t_rerun" "$best_rerun")
    best_cmd=$(min "$t_cmd" "$best_cmd")
    best_walk=$(min "$t_walk" "$best_walk")
  done
  if ((same)); then
    echo "  copy identical to the source"
  else
    echo "  COPY DIFFERS FROM THE SOURCE"
  fi
  local entries size r1 r2
  entries=$(find "$tree" | wc -l)
  size=$(du -sh "$tree" | cut -f1)
  r1=$(ratio "$best_first" "$best_cp" 1)
  r2=$(ratio "$best_rerun" "$best_first" 100)
  local m_cp m_first m_rerun
  m_cp=$(median "${all_cp[@]}")
  m_first=$(median "${all_first[@]}")
  m_rerun=$(median "${all_rerun[@]}")
  summary+=("$(printf 'tree %s: %s entries, %s\n  best of %d: cp -a %.3f s | first copy %.3f s = %.2fx cp -a (<= 1.10x: %s) | re-run %.4f s = %.1f%% of the first copy (<= 5%%: %s)\n  the re-run as the mivoro sync-path command, starting the program included: %.4f s = %.1f%%\n  bare walk of both trees %.4f s = %.1f%% of the first copy (the least a re-run can take)\n  medians:   cp -a %.3f s | first copy %.3f s = %.2fx cp -a | re-run %.4f s = %.1f%% of the first copy' \
    "$name" "$entries" "$size" "$rounds" "$best_cp" "$best_first" "$r1" "$(meets "$r1" 1.10)" \
    "$best_rerun" "$r2" "$(meets "$r2" 5)" "$best_cmd" "$(ratio "$best_cmd" "$best_first" 100)" \
    "$best_walk" "$(ratio "$best_walk" "$best_first" 100)" "$m_cp" "$m_first" "$(ratio "$m_first" "$m_cp" 1)" \
    "$m_rerun" "$(ratio "$m_rerun" "$m_first" 100)")")
}

for tree in "${trees[@]}"; do
  echo "tree $tree, best of $rounds:"
  bench_tree "$tree" "$tree"
done
if ((with_game)); then
  echo "generating a game-like tree of about $game_mib MiB"
  make_game_tree "$work/game" "$game_mib"
  echo "tree game-like ($game_mib MiB), best of $rounds:"
  bench_tree "$work/game" "game-like (generated)"
  rm -rf "$work/game"
fi

echo
printf '%s\n' "${summary[@]}"
