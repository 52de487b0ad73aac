#!/usr/bin/env bash
# Builds the Debian package from a Release tree and checks what it holds.
#
#   bash packaging/build_deb.sh [--build-dir DIR] [--no-build] [--out DIR] [--try-install]
#
# The package (mivoro_<version>_<arch>.deb) is left in the build directory
# (default build/pkg) or in --out DIR. --no-build packs what DIR already
# holds (the tests pack their own tree). With --try-install (root only) it is also installed
# with dpkg -i, "mivoro --help" and "mivoro-tracker --help" are run from it,
# and it is removed again (dpkg -P).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/pkg
out=
no_build=0
try_install=0
while (($#)); do
  case "$1" in
    --build-dir) build="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --no-build) no_build=1; shift ;;
    --try-install) try_install=1; shift ;;
    *) echo "usage: $0 [--build-dir DIR] [--no-build] [--out DIR] [--try-install]" >&2; exit 2 ;;
  esac
done

if ((!no_build)); then
  generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  if [[ ! -f "$build/CMakeCache.txt" ]]; then
    cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
      -DMIVORO_TESTS=OFF -DMIVORO_BENCH=OFF -DMIVORO_SANITIZE=OFF
  fi
  cmake --build "$build" -j "$(nproc)" --target mivoro_shared mivoro mivoro-tracker
fi
out=${out:-$build}
mkdir -p "$out"
rm -f "$out"/mivoro_*.deb
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out"
deb=$(ls "$out"/mivoro_*.deb)
echo "package: $deb"

fail() { echo "FAIL: $*" >&2; exit 1; }

info=$(dpkg-deb -I "$deb")
echo "$info"
grep -q '^ Package: mivoro$' <<<"$info" || fail "package name"
grep -q '^ Version: [0-9]' <<<"$info" || fail "version"
grep -q '^ Depends: .*libevent' <<<"$info" || fail "no libevent dependency found by dpkg-shlibdeps"
grep -q 'triggers' <<<"$info" || fail "no ldconfig trigger"

contents=$(dpkg-deb -c "$deb")
echo "$contents"
for f in ./usr/bin/mivoro ./usr/bin/mivoro-tracker ./usr/lib/libmivoro.so.0 ./usr/lib/libmivoro.so \
         ./usr/include/mivoro/mivoro.h ./usr/include/mivoro/mivoro_version.h \
         ./usr/lib/pkgconfig/mivoro.pc ./usr/lib/systemd/system/mivoro-tracker.service; do
  grep -qE " $f( |$)" <<<"$contents" || fail "$f missing from the package"
done
grep -q ' root/root ' <<<"$contents" || fail "files not owned by root"

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
grep -qx 'prefix=/usr' "$unpacked/usr/lib/pkgconfig/mivoro.pc" || fail "mivoro.pc prefix"
grep -q '^ExecStart=/usr/bin/mivoro-tracker ' "$unpacked/usr/lib/systemd/system/mivoro-tracker.service" ||
  fail "unit ExecStart"
echo "package checks passed"

if ((try_install)); then
  dpkg -i "$deb"
  status=0
  /usr/bin/mivoro --help | head -3 || status=1
  /usr/bin/mivoro-tracker --help | head -3 || status=1
  pkg-config --modversion mivoro || status=1
  dpkg -P mivoro  # purged: nothing of it stays
  ((status == 0)) || fail "an installed program did not run"
  echo "installed, ran and removed"
fi
