#!/usr/bin/env bash
# Cross-builds Mivoro for 32-bit Windows (i686 MinGW-w64, posix threads) on
# Debian 12 and runs its tests under Wine.
#   bash scripts/windows.sh            install what is missing, build deps and tree
#   bash scripts/windows.sh --test     the same, then the tests, the DLL check and the host program
# Everything goes to build/win; logs to build/win/logs/<step>.log. Each step is
# skipped when its result is already there, so a second run only rebuilds.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
win=$root/build/win
deps=$win/deps
prefix=$deps/prefix
logs=$win/logs
tree=$win/tree
toolchain=$root/cmake/toolchains/mingw-i686.cmake
run_tests=0
[ "${1:-}" = "--test" ] && run_tests=1
mkdir -p "$deps" "$prefix" "$logs"
jobs=$(nproc)
nice_cmd=(nice -n 10)

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)

step() { printf '== %s\n' "$*"; }
# Runs a command with its output in a log; on failure shows the log's tail.
logged() {
  local log=$logs/$1.log
  shift
  if ! "$@" >"$log" 2>&1; then
    echo "FAILED, see $log:" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
}
missing_pkgs() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}
apt_install() {
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q "$@"
}

# 1. Compilers and tools.
pkgs=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686
      mingw-w64-i686-dev mingw-w64-tools cmake ninja-build pkg-config dpkg-dev googletest)
mapfile -t missing < <(missing_pkgs "${pkgs[@]}")
if ((${#missing[@]})); then
  step "installing ${missing[*]}"
  logged apt-update "${sudo_cmd[@]}" apt-get update -q
  logged apt-mingw apt_install "${missing[@]}"
else
  step "MinGW-w64 toolchain present"
fi

# 2. Wine (32-bit) to run the test programs.
if ((run_tests)); then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    step "enabling the i386 architecture"
    "${sudo_cmd[@]}" dpkg --add-architecture i386
    logged apt-update-i386 "${sudo_cmd[@]}" apt-get update -q
  fi
  mapfile -t missing < <(missing_pkgs wine wine32:i386)
  if ((${#missing[@]})); then
    step "installing ${missing[*]}"
    logged apt-wine apt_install "${missing[@]}"
  else
    step "Wine present"
  fi
fi

# 3. libevent from Debian's own source package, built static for i686.
if [ ! -f "$prefix/lib/pkgconfig/libevent_core.pc" ]; then
  src_list=/etc/apt/sources.list.d/mivoro-deb-src.sources
  if ! apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -qx Sources; then
    step "adding a deb-src entry ($src_list)"
    "${sudo_cmd[@]}" tee "$src_list" >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    logged apt-update-src "${sudo_cmd[@]}" apt-get update -q
  fi
  if ! ls -d "$deps"/libevent-*/ >/dev/null 2>&1; then
    step "fetching the libevent source package"
    (cd "$deps" && logged libevent-source apt-get source -q libevent)
  fi
  levsrc=$(ls -d "$deps"/libevent-*/ | head -n 1)
  step "building libevent ($(basename "$levsrc")) for i686-w64-mingw32"
  logged libevent-configure "${nice_cmd[@]}" cmake -S "$levsrc" -B "$deps/libevent-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DMIVORO_WIN_DEPS_PREFIX="$prefix" -DEVENT__LIBRARY_TYPE=STATIC \
    -DEVENT__DISABLE_OPENSSL=ON -DEVENT__DISABLE_MBEDTLS=ON -DEVENT__DISABLE_TESTS=ON \
    -DEVENT__DISABLE_BENCHMARK=ON -DEVENT__DISABLE_SAMPLES=ON -DEVENT__DISABLE_REGRESS=ON
  logged libevent-build "${nice_cmd[@]}" cmake --build "$deps/libevent-build" -j "$jobs"
  logged libevent-install cmake --install "$deps/libevent-build"
else
  step "libevent for i686 present"
fi

# 4. GoogleTest from Debian's googletest sources, for the test programs.
if [ ! -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
  step "building GoogleTest for i686-w64-mingw32"
  logged gtest-configure "${nice_cmd[@]}" cmake -S /usr/src/googletest -B "$deps/gtest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -Dgtest_disable_pthreads=OFF
  logged gtest-build "${nice_cmd[@]}" cmake --build "$deps/gtest-build" -j "$jobs"
  logged gtest-install cmake --install "$deps/gtest-build"
else
  step "GoogleTest for i686 present"
fi

# 5. The project: the DLL, the host program, and the runtime, protocol and
# content tests (the other test directories still call POSIX directly).
win_tests=(tee_format_test tee_list_test tee_msg_queue_test tee_profile_test tee_sha1_test
           tee_socket_test tee_task_test tee_time_test tee_timer_test tee_file_test
           tee_file_observer_test tee_state_dir_test system_log_test module_log_test
           tee_console_test tee_tree_write_test tee_part_direct_test
           identity_test packet_base_test packet_codec_test packet_rules_test
           packet_transport_test buffer_snapshot_test raw_file_system_test sanity_check_test
           seed_info_test)
emulator=()
command -v wine >/dev/null && emulator=(-DCMAKE_CROSSCOMPILING_EMULATOR=wine)
step "configuring build/win/tree"
logged configure "${nice_cmd[@]}" cmake -S "$root" -B "$tree" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMIVORO_WIN_DEPS_PREFIX="$prefix" -DMIVORO_BENCH=OFF -DMIVORO_TESTS=ON \
  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST "${emulator[@]}"
if [ -n "${MIVORO_WIN_TARGETS:-}" ]; then
  read -r -a targets <<<"$MIVORO_WIN_TARGETS"
else
  targets=(mivoro_runtime "${win_tests[@]}" mivoro_shared mivoro-win-host)
fi
step "building ${targets[*]}"
logged build "${nice_cmd[@]}" cmake --build "$tree" -j "$jobs" --target "${targets[@]}"

if ((run_tests)); then
  step "running the tests under Wine (log: $logs/tests.log)"
  export WINEDEBUG=-all WINEPREFIX=$win/wineprefix
  pass=0 fail=0
  : >"$logs/tests.log"
  for name in "${targets[@]}"; do
    t=$tree/tests/$name.exe
    [ -f "$t" ] || continue
    echo "==== $name" >>"$logs/tests.log"
    if timeout 600 nice -n 10 wine "$t" >>"$logs/tests.log" 2>&1; then
      echo "   $name: passed"; pass=$((pass + 1))
    else
      echo "   $name: FAILED"; fail=$((fail + 1))
    fi
  done

  # The DLL itself: exactly the 35 decorated exports, only system imports,
  # and a host program that loads it and drives it.
  dll=$tree/src/mivoro.dll
  host=$tree/tools/mivoro-win-host.exe
  if [ -f "$dll" ] && [ -f "$host" ]; then
    step "checking mivoro.dll and running the host program under Wine"
    dump=$(i686-w64-mingw32-objdump -p "$dll")
    exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | grep -c '\] _.*@[0-9]*$' || true)
    imports=$(grep 'DLL Name:' <<<"$dump" | awk '{print toupper($3)}' | sort -u | tr '\n' ' ')
    foreign=$(tr ' ' '\n' <<<"$imports" | grep -v -x -E 'ADVAPI32.DLL|BCRYPT.DLL|IPHLPAPI.DLL|KERNEL32.DLL|MSVCRT.DLL|WINMM.DLL|WS2_32.DLL|USER32.DLL|PSAPI.DLL|' || true)
    echo "   mivoro.dll: $exports decorated exports; imports: $imports"
    if [ "$exports" = 35 ] && [ -z "$foreign" ]; then
      echo "   mivoro.dll exports and imports: passed"; pass=$((pass + 1))
    else
      echo "   mivoro.dll exports and imports: FAILED (not system DLLs: ${foreign:-none})"
      fail=$((fail + 1))
    fi
    # A game seeded by the Linux build of this tree, a copy with one byte
    # changed, and a tree for P2PSyncPath to copy.
    linux_mivoro=
    for b in "$root/build/release" "$root/build/asan"; do
      if [ -x "$b/tools/mivoro" ]; then linux_mivoro=$b/tools/mivoro; linux_lib=$b/src; break; fi
    done
    ht=$win/hosttest
    rm -rf "$ht"
    mkdir -p "$ht/game/sub" "$ht/src/d"
    head -c 3000000 /dev/urandom >"$ht/game/big.bin"
    echo hello >"$ht/game/sub/a.txt"
    head -c 70000 /dev/urandom >"$ht/src/d/f1"
    echo top >"$ht/src/top.txt"
    if [ -z "$linux_mivoro" ]; then
      echo "   host program: FAILED (no Linux build of tools/mivoro to seed the game)"
      fail=$((fail + 1))
    else
      url=$(LD_LIBRARY_PATH=$linux_lib "$linux_mivoro" seed "$ht/game" --game 4242 \
              --block-size 65536 2>>"$logs/host.log" | grep '^MVR://' | tail -n 1)
      cp -a "$ht/game" "$ht/damaged"
      printf 'Z' | dd of="$ht/damaged/big.bin" bs=1 seek=100000 conv=notrunc 2>/dev/null
      cp "$dll" "$tree/tools/mivoro.dll"
      # Ports from 127.0.0.1's free range; the host binds PORT and PORT + 10.
      port=$((40000 + RANDOM % 20000))
      # The debug marker file opens the debug console and pins every
      # listening socket to its address: P2PInit reports it.
      marker=$WINEPREFIX/drive_c/mivoro_debug.txt
      mkdir -p "$(dirname "$marker")"
      printf '127.0.0.1\r\n' >"$marker"
      host_ok=0
      if timeout 300 nice -n 10 wine "$host" "$(winepath -w "$tree/tools/mivoro.dll")" "$port" "$url" \
           "$(winepath -w "$ht/game")" "$(winepath -w "$ht/damaged")" "$(winepath -w "$ht/src")" \
           "$(winepath -w "$ht/dst")" >"$logs/host.log" 2>&1 </dev/null &&
         diff -r "$ht/src" "$ht/dst" >>"$logs/host.log" 2>&1 &&
         grep -q 'LOCK IP 127.0.0.1,' "$logs/host.log"; then
        host_ok=1
      fi
      rm -f "$marker"
      if ((host_ok)); then
        echo "   host program: passed"; pass=$((pass + 1))
      else
        echo "   host program: FAILED, see $logs/host.log"; fail=$((fail + 1))
      fi
    fi
  fi
  echo "$pass passed, $fail failed"
  ((fail == 0))
fi
step "done"
