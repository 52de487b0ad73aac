#!/usr/bin/env bash
# Copies one tree with "mivoro sync-path" (mirror mode) and with "cp -a",
# hot in the page cache, and prints the times: the first copy against cp -a,
# then the re-run over the unchanged tree against the first copy.
#
#   bash bench/sync_path_bench.sh [TREE] [ROUNDS]
# TREE defaults to /usr/include; the Release build goes to build/sync-rel.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=${1:-/usr/include}
rounds=${2:-5}
build=build/sync-rel

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIVORO_SANITIZE=OFF \
      -DMIVORO_BENCH=OFF -DMIVORO_TESTS=OFF > /dev/null
if ! ninja -C "$build" -j2 mivoro > /tmp/sync_path_bench_build.log 2>&1; then
  cat /tmp/sync_path_bench_build.log
  exit 1
fi
mivoro=$PWD/$build/tools/mivoro

work=$(mktemp -d /tmp/mivoro-sync-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
log=$work/library.log

now() { date +%s.%N; }
# Seconds of one command.
timed() {
  local t0 t1
  t0=$(now)
  "$@" > /dev/null
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }'
}

min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b ? a : b) }'; }
ratio() { awk -v a="$1" -v b="$2" -v k="$3" 'BEGIN { printf "%.3f", k * a / b }'; }

# Warm the page cache with the source.
cp -a "$tree" "$work/warm" && rm -rf "$work/warm"

best_cp=999 best_first=999 best_rerun=999
for ((i = 1; i <= rounds; i++)); do
  rm -rf "$work/cp" "$work/mv"
  sync
  t_cp=$(timed cp -a "$tree" "$work/cp")
  sync
  t_first=$(timed "$mivoro" --log "$log" sync-path "$tree" "$work/mv" --mode 4)
  t_rerun=$(timed "$mivoro" --log "$log" sync-path "$tree" "$work/mv" --mode 4)
  printf 'round %d: cp -a %.3f s, sync-path %.3f s, re-run %.3f s\n' "$i" "$t_cp" "$t_first" "$t_rerun"
  best_cp=$(min "$t_cp" "$best_cp")
  best_first=$(min "$t_first" "$best_first")
  best_rerun=$(min "$t_rerun" "$best_rerun")
done
diff -r --no-dereference "$tree" "$work/mv" > /dev/null && echo "copy identical to the source"

files=$(find "$tree" | wc -l)
size=$(du -sh "$tree" | cut -f1)
printf '\ntree %s: %s entries, %s\n' "$tree" "$files" "$size"
printf 'best of %d: cp -a %.3f s, sync-path %.3f s (%.2fx cp -a; target <= 1.10x)\n' \
  "$rounds" "$best_cp" "$best_first" "$(ratio "$best_first" "$best_cp" 1)"
printf 'unchanged re-run %.3f s (%.1f%% of the first copy; target <= 5%%)\n' \
  "$best_rerun" "$(ratio "$best_rerun" "$best_first" 100)"
