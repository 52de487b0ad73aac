#!/usr/bin/env bash
# Installs what is missing, builds the test tree (AddressSanitizer + UBSan)
# and runs every test, then the threaded subsystems' tests under
# ThreadSanitizer, then the fuzzers for a bounded number of runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMIVORO_SANITIZE=ON \
      -DMIVORO_BENCH=OFF
cmake --build build/asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/asan --output-on-failure -j "$jobs"

# ThreadSanitizer over the threaded subsystems' tests (runtime, transport,
# peer, overlay, download), in a build of its own: it cannot share a binary
# with AddressSanitizer. Suppressions cover third-party code only.
tsan_dirs="runtime net peer overlay download"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIVORO_TSAN=ON \
      -DMIVORO_BENCH=OFF
# shellcheck disable=SC2046
cmake --build build/tsan -j "$jobs" --target $(printf 'mivoro_tests_%s ' $tsan_dirs)
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" \
        -L "^($(echo $tsan_dirs | tr ' ' '|'))\$"

# Fuzzers need clang's libFuzzer; each runs a bounded number of inputs.
if command -v clang++ >/dev/null && [ -d fuzz ] && ls fuzz/*_fuzz.cpp >/dev/null 2>&1; then
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DMIVORO_FUZZ=ON -DMIVORO_TESTS=OFF -DMIVORO_BENCH=OFF
  cmake --build build/fuzz -j "$jobs" --target fuzzers
  # Each run starts from the committed seed inputs in a scratch copy, so the
  # inputs a run adds stay out of the work tree.
  scratch=$(mktemp -d build/fuzz/corpus-XXXXXX)
  for f in build/fuzz/fuzz/*_fuzz; do
    name=$(basename "$f")
    corpus=$scratch/${name%_fuzz}
    mkdir -p "$corpus"
    if [ -d "fuzz/corpus/${name%_fuzz}" ]; then cp -r "fuzz/corpus/${name%_fuzz}/." "$corpus/"; fi
    echo "== $name"
    "$f" -runs="${FUZZ_RUNS:-200000}" -max_len=4096 "$corpus" 2>&1 | tail -n 3
  done
  rm -rf "$scratch"
fi
echo "all tests passed"
