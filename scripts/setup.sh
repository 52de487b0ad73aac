#!/usr/bin/env bash
# Installs whatever the build needs and is missing (Debian 12).
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config libevent-dev libssl-dev
      libgtest-dev libgmock-dev googletest libbenchmark-dev clang libclang-rt-dev
      python3 iproute2 libhiredis-dev redis-server)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
