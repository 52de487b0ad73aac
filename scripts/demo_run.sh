#!/usr/bin/env bash
# Demonstration over a built tree: the library loads, starts and stops.
set -euo pipefail
build=${1:-build/release}
if [ -x "$build/tools/mivoro" ]; then
  "$build/tools/mivoro" demo
else
  echo "libmivoro.so exports:"
  nm -D --defined-only "$build/src/libmivoro.so" | awk '{print "  " $3}'
fi
