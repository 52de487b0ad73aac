#!/usr/bin/env bash
# Hashing speed of "mivoro seed" and of the full check ("mivoro check"),
# side by side with one sha1sum pass over the same files, on a tree hot in
# the page cache. Prints the best of several runs and the ratios.
#
# usage: bench/content_hash_bench.sh [MIVORO_BINARY] [TREE_MIB] [RUNS]
#   MIVORO_BINARY  default: build/content-rel/tools/mivoro (a Release build)
#   TREE_MIB       size of the generated tree, default 640 (at least 512)
#   RUNS           runs per tool, default 3
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
mivoro="${1:-$here/build/content-rel/tools/mivoro}"
tree_mib="${2:-640}"
runs="${3:-3}"
[[ -x "$mivoro" ]] || { echo "no mivoro program at $mivoro" >&2; exit 1; }
(( tree_mib >= 512 )) || { echo "the tree must be at least 512 MiB" >&2; exit 1; }

work="$(mktemp -d /tmp/mivoro-hash-bench-XXXXXX)"
trap 'rm -rf "$work"' EXIT
game="$work/game"

# A game-like tree: a few large archives, many mid-sized files, small ones.
mkdir -p "$game/data/maps" "$game/data/sound" "$game/bin"
left=$tree_mib
i=0
while (( left > 0 )); do
  case $((i % 4)) in
    0) dir="$game/data"; mib=64 ;;
    1) dir="$game/data/maps"; mib=24 ;;
    2) dir="$game/data/sound"; mib=8 ;;
    3) dir="$game/bin"; mib=3 ;;
  esac
  (( mib > left )) && mib=$left
  head -c $((mib * 1048576 + i * 4099)) /dev/urandom > "$dir/file$i.bin"
  left=$((left - mib))
  i=$((i + 1))
done
for k in $(seq 1 200); do head -c $((k * 97)) /dev/urandom > "$game/bin/small$k.dat"; done
files=$(find "$game" -type f | wc -l)
bytes=$(du -sb "$game" | cut -f1)
find "$game" -type f -print0 | xargs -0 cat > /dev/null  # into the page cache

best() {  # best wall time in seconds of "$@" over $runs runs
  local t best_t=""
  for _ in $(seq 1 "$runs"); do
    local s e
    s=$(date +%s.%N)
    "$@" > /dev/null 2>&1
    e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l)
    if [[ -z "$best_t" ]] || (( $(echo "$t < $best_t" | bc -l) )); then best_t=$t; fi
  done
  echo "$best_t"
}

sha1_pass() { find "$game" -type f ! -name '.mivoro_*' -print0 | xargs -0 sha1sum; }
seed_run() { "$mivoro" --log "$work/lib.log" seed "$game" --game 1 --block-size 1048576; }
check_run() { "$mivoro" --log "$work/lib.log" check "$game"; }

t_sha=$(best sha1_pass)
t_seed=$(best seed_run)
seed_run > /dev/null 2>&1
t_check=$(best check_run)
check_run > /dev/null 2>&1 || { echo "the full check did not find the copy intact" >&2; exit 1; }

printf 'tree: %d files, %.1f MiB, %s cores\n' "$files" "$(echo "$bytes / 1048576" | bc -l)" "$(nproc)"
printf 'sha1sum, one pass      : %7.3f s  %7.1f MiB/s\n' "$t_sha" "$(echo "$bytes / 1048576 / $t_sha" | bc -l)"
printf 'mivoro seed            : %7.3f s  %7.1f MiB/s  ratio %.2f (target <= 0.60)\n' \
  "$t_seed" "$(echo "$bytes / 1048576 / $t_seed" | bc -l)" "$(echo "$t_seed / $t_sha" | bc -l)"
printf 'full check (mivoro check): %5.3f s  %7.1f MiB/s  ratio %.2f (target <= 0.70)\n' \
  "$t_check" "$(echo "$bytes / 1048576 / $t_check" | bc -l)" "$(echo "$t_check / $t_sha" | bc -l)"
