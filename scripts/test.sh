#!/usr/bin/env bash
# Sets the machine up, builds everything and runs every test.
#   scripts/test.sh            the normal build in build/
#   scripts/test.sh sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   scripts/test.sh tsan       ThreadSanitizer build in build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

mode=${1:-normal}
jobs=$(nproc)
case "$mode" in
  normal)   dir=build;      flags=() ;;
  sanitize) dir=build-asan; flags=(-DKAZ_SANITIZE=ON -DKAZ_BENCH=OFF) ;;
  tsan)     dir=build-tsan; flags=(-DKAZ_TSAN=ON -DKAZ_BENCH=OFF) ;;
  *) echo "usage: scripts/test.sh [normal|sanitize|tsan]" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" "${flags[@]}" >/dev/null
cmake --build "$dir" -j"$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp}
ctest --test-dir "$dir" --output-on-failure -j"$jobs"
