#!/usr/bin/env bash
# Swarm download on 127.0.0.1: a mivoro-tracker, one "mivoro share" node
# (client type 5) and one, then three, "mivoro get" nodes (client type 4)
# fetch a game of 3 big files and 1000 small ones; then the same tree through
# python3-libtorrent (one seeding and one or three downloading processes, TCP
# only, uTP off, peers given directly) and the ratio of the times.
#
#   bash bench/swarm_bench.sh [MIB] [--getters 1,3] [--rounds N]
#        [--share-type T] [--get-type T] [--no-libtorrent] [--threads]
#        [--timeline] [--keep] [--work DIR]
#
# MIB is the game size (default 512). Printed per run: wall time, MB/s per
# node and in total, CPU seconds per process (--threads: per thread), the UDP
# receive drops of each node's socket (/proc/net/udp) and of the whole host
# (RcvbufErrors), and each getter's longest stall: the longest time its game
# files took no new bytes between its first and last block (sampled every
# 20 ms). The Release build is build/release (built through its lock);
# $MIVORO_BENCH_BIN names another directory holding mivoro and mivoro-tracker.
# python3-libtorrent is installed with apt-get when missing.
set -euo pipefail
cd "$(dirname "$0")/.."

mib=512
if (($#)) && [[ $1 =~ ^[0-9]+$ ]]; then mib=$1; shift; fi

if ! /usr/bin/python3 -c 'import libtorrent' 2> /dev/null; then
  echo "installing python3-libtorrent"
  if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3-libtorrent > /tmp/swarm_bench_apt.log 2>&1; then
    cat /tmp/swarm_bench_apt.log >&2
    echo "python3-libtorrent is missing and cannot be installed" >&2
    exit 1
  fi
fi

bin=${MIVORO_BENCH_BIN:-}
if [[ -z $bin ]]; then
  if [[ ! -f build/release/CMakeCache.txt ]]; then
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIVORO_BENCH=OFF > /dev/null
  fi
  if ! flock /tmp/mivoro-release.lock cmake --build build/release -j2 --target mivoro mivoro-tracker \
      > /tmp/swarm_bench_build.log 2>&1; then
    tail -30 /tmp/swarm_bench_build.log >&2
    exit 1
  fi
  bin=build/release/tools
fi

exec /usr/bin/python3 bench/swarm_bench.py --mib "$mib" --bin "$(cd "$bin" && pwd)" "$@"
