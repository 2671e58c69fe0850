#!/usr/bin/env bash
# Sets the machine up, builds everything and runs every test.
#   scripts/test.sh            all of the modes below, one after another (what CI runs)
#   scripts/test.sh normal     the normal build in build/
#   scripts/test.sh sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   scripts/test.sh tsan       ThreadSanitizer build in build-tsan/
#   scripts/test.sh release    Release build in build-release/, and in build-notest/ the library
#                              and the tool without the test tooling (BUILD_TESTING=OFF)
#   scripts/test.sh windows    the 32-bit Windows build in build-win32/, tests run under wine
#   scripts/test.sh fuzz       a short run of every fuzz target (scripts/fuzz-smoke.sh)
# Warnings are errors in every mode here (KAZ_WARNINGS_AS_ERRORS).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

mode=${1:-all}
jobs=$(nproc)

if [ "$mode" = all ]; then
  for m in normal sanitize tsan release windows fuzz; do
    started=$(date +%s)
    echo "== scripts/test.sh $m"
    "$0" "$m"
    echo "== $m: $(($(date +%s) - started)) s"
  done
  exit 0
fi

if [ "$mode" = fuzz ]; then
  exec scripts/fuzz-smoke.sh
fi

if [ "$mode" = windows ]; then
  dir=${KAZ_WIN32_BUILD_DIR:-build-win32}
  case "$dir" in /*) abs=$dir ;; *) abs=$PWD/$dir ;; esac
  started=$(date +%s)
  scripts/build-windows.sh
  built=$(date +%s)
  # A UTF-8 locale lets wine store any file name (the C locale holds ASCII names only).
  wine_env=(LC_ALL=C.UTF-8 WINEARCH=win32 WINEPREFIX="$abs/wine-prefix" WINEDEBUG=-all)
  mkdir -p "$abs/wine-prefix"
  # One persistent wineserver for the whole run, detached from ctest's pipes: without it every
  # test program waits for a server of its own to exit, and a server started inside a piped
  # job keeps ctest waiting. The first wine call creates the prefix (its status is of no use:
  # a broken wine shows in the tests).
  env "${wine_env[@]}" setsid wineserver -p </dev/null >/dev/null 2>&1 &
  trap 'env "${wine_env[@]}" wineserver -k >/dev/null 2>&1 || true' EXIT
  env "${wine_env[@]}" wine cmd /c exit >/dev/null 2>&1 || true
  status=0
  # A test that fails under the emulator gets one more run: wine has been seen to crash a
  # program at its exit after every check passed. Its first output stays in the log; a fault
  # of ours fails both runs, and the Linux modes run every test once.
  env "${wine_env[@]}" ctest --test-dir "$dir" --output-on-failure -j"$jobs" \
    --repeat until-pass:2 || status=$?
  finished=$(date +%s)
  echo "windows: build $((built - started)) s, tests under wine $((finished - built)) s"
  exit "$status"
fi

case "$mode" in
  normal)   dir=build;      flags=() ;;
  sanitize) dir=build-asan; flags=(-DKAZ_SANITIZE=ON -DKAZ_BENCH=OFF) ;;
  tsan)     dir=build-tsan; flags=(-DKAZ_TSAN=ON -DKAZ_BENCH=OFF) ;;
  release)  dir=build-release; flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  *) echo "usage: scripts/test.sh [all|normal|sanitize|tsan|release|windows|fuzz]" >&2; exit 2 ;;
esac

# The LZMA SDK's sources, fetched once into the build directory.
sdk=$PWD/$dir/_deps/lzma-sdk-source
scripts/fetch-lzma-sdk-source.sh "$sdk"
cmake -S . -B "$dir" -DKAZ_WARNINGS_AS_ERRORS=ON -DKAZ_LZMA_SDK_DIR="$sdk" "${flags[@]}" >/dev/null
cmake --build "$dir" -j"$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp}
ctest --test-dir "$dir" --output-on-failure -j"$jobs"

if [ "$mode" = release ]; then
  # What a packager builds: the library, the tool and the install files with the test tooling
  # and libdeflate hidden from CMake (zlib streams are then decoded by zlib itself), and a zlib
  # pack of a few files made, verified and extracted with that build.
  notest=build-notest
  mkdir -p "$notest"
  cmake -S . -B "$notest" -DCMAKE_BUILD_TYPE=Release -DKAZ_WARNINGS_AS_ERRORS=ON -DBUILD_TESTING=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_libdeflate=ON >"$notest/configure.log" 2>&1 ||
    { cat "$notest/configure.log"; echo "release: configuring $notest without the test tooling failed" >&2; exit 1; }
  cmake --build "$notest" -j"$jobs" --target KAZ kaz
  rm -rf "$notest/smoke"
  cmake --install "$notest" --prefix "$notest/smoke/prefix" >/dev/null
  kaz=$notest/smoke/prefix/bin/kaz
  KAZ_LIBRARY=$notest/smoke/prefix/lib/libKAZ.so.1 "$kaz" pack include "$notest/smoke/p.kaz" --filter zlib --slice 4096 >/dev/null
  KAZ_LIBRARY=$notest/smoke/prefix/lib/libKAZ.so.1 "$kaz" verify "$notest/smoke/p.kaz" >/dev/null
  KAZ_LIBRARY=$notest/smoke/prefix/lib/libKAZ.so.1 "$kaz" extract "$notest/smoke/p.kaz" "$notest/smoke/out" >/dev/null
  diff -r include "$notest/smoke/out"
  echo "release: $notest (no test tooling, no libdeflate) builds, installs and reads back a zlib pack"
fi
