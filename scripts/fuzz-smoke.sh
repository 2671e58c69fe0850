#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (ASan + UBSan) in build-fuzz/, writes their
# seed corpora with our own writer, and runs every target for a fixed time. Fails on any crash,
# sanitizer report, invariant violation ("KAZ-FUZZ INVARIANT"), over-large allocation or timeout.
#   scripts/fuzz-smoke.sh              30 seconds per target, targets in parallel
#   FUZZ_SECONDS=600 scripts/fuzz-smoke.sh   a longer run
# Findings are kept in build-fuzz/findings/<target>/ with each target's log.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

seconds=${FUZZ_SECONDS:-30}
jobs=$(nproc)
dir=$PWD/build-fuzz
scripts/fetch-lzma-sdk-source.sh "$dir/_deps/lzma-sdk-source"
CC=clang CXX=clang++ cmake -S . -B "$dir" -DKAZ_FUZZ=ON -DKAZ_SANITIZE=ON -DKAZ_BENCH=OFF \
  -DKAZ_LZMA_SDK_DIR="$dir/_deps/lzma-sdk-source" >/dev/null
cmake --build "$dir" -j"$jobs" --target kaz_fuzz_targets

seeds="$dir/seeds"
rm -rf "$seeds"
"$dir/fuzz/kaz_make_seeds" "$seeds"

# A single allocation above 2200 MiB ends a run even where a target sets no tighter bound; the
# targets bound every allocation by the size of their input themselves (fuzz/fuzz_support.h).
options=(-max_total_time="$seconds" -timeout=60 -malloc_limit_mb=2200 -rss_limit_mb=4096 -max_len=65536
         -print_final_stats=1)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp}

out="$dir/findings"
rm -rf "$out"
pids=()
targets=()
for bin in "$dir"/fuzz/kaz_*_fuzz; do
  name=$(basename "$bin")
  name=${name#kaz_}
  targets+=("$name")
  mkdir -p "$out/$name/corpus"
  corpus=("$out/$name/corpus")
  [ -d "$seeds/$name" ] && corpus+=("$seeds/$name")
  [ -d "$PWD/fuzz/regressions/$name" ] && corpus+=("$PWD/fuzz/regressions/$name")
  "$bin" "${options[@]}" -artifact_prefix="$out/$name/" "${corpus[@]}" >"$out/$name/log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!pids[@]}"; do
  name=${targets[$i]}
  if wait "${pids[$i]}"; then
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/$name/log" | grep -o '[0-9]*$' || echo "?")
    echo "fuzz-smoke: $name: ok, $execs executions in ${seconds} s"
  else
    failed=1
    echo "fuzz-smoke: $name: FAILED (see $out/$name/log)" >&2
    grep -E 'KAZ-FUZZ INVARIANT|ERROR: |SUMMARY' "$out/$name/log" | head -5 >&2 || true
  fi
done
exit $failed
