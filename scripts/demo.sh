#!/usr/bin/env bash
# The main job: builds the release tree and runs the demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIVORO_TESTS=OFF
cmake --build build/release -j "$(nproc)"
exec bash scripts/demo_run.sh build/release
