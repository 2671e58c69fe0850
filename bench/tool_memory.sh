#!/usr/bin/env bash
# Peak resident memory and time of the kaz tool, one process per row, as a user runs it:
#   bench/tool_memory.sh [MIB] [SMALL]
# pack, extract, cat and reorder of a tree holding one file of MIB MiB (default 1024; half text,
# half random bytes) with each filter and slicing, rekey of its aes pack, upgrade of a version-1
# pack holding it (written by kaz_bench_write_memory), and pack of a tree of SMALL small files
# (default 2000) with lzma on one and on all threads. Set LZMA=0 to leave out the
# (slow) unsliced LZMA rows of the large file (with the x86 converter tried, and off). Needs a
# build in build/, python3, bc and /usr/bin/time.
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-1024}
small=${2:-2000}
kaz="${KAZ_TOOL:-$PWD/build/tools/kaz}"  # KAZ_TOOL and KAZ_LIBRARY: another build to compare
export KAZ_LIBRARY="${KAZ_LIBRARY:-$PWD/build/libKAZ.so}"
writer="$PWD/build/bench/kaz_bench_write_memory"  # writes the version-1 pack to upgrade
[ -x "$kaz" ] || { echo "tool_memory: build the kaz tool first (cmake --build build)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "tool_memory: /usr/bin/time is missing (apt-get install time)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kaz_tool_memory_XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$work" "$mib" "$small" <<'PY'
import os, random, sys
work, mib, small = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(f"{work}/big/data")
text = (b"level mesh actor spawn item " * 2400)[:65536]
with open(f"{work}/big/data/big.bin", "wb") as f:
    for i in range(mib * 16):
        f.write(text if i % 2 == 0 else os.urandom(65536))
rng = random.Random(17)
words = "local function return end if then else player score level enemy".split()
for i in range(small):
    d = f"{work}/small/d{i % 20}"
    os.makedirs(d, exist_ok=True)
    with open(f"{d}/f{i}.txt", "wb") as f:
        f.write(" ".join(rng.choice(words) for _ in range(rng.randint(10, 800))).encode())
PY

# row LABEL COMMAND...: the command's peak resident size and wall time (its output discarded).
row() {
  local label=$1; shift
  if /usr/bin/time -f "%M %e" -o "$work/time" "$@" >/dev/null 2>"$work/err"; then
    read -r kb secs <"$work/time"
    printf '%-58s %8.1f MiB %8.1f s\n' "$label" "$(echo "$kb / 1024" | bc -l)" "$secs"
  else
    printf '%-58s FAILED: %s\n' "$label" "$(tail -n 2 "$work/err" | tr '\n' ' ')"
  fi
}

echo "one file of $mib MiB; $(nproc) hardware threads"
# Every file goes through the library's copy onto a file created with the asked settings.
cases=(
  "defaults (zlib pack, 64 KiB slices)|--type 1"
  "none|--filter none"
  "zlib unsliced|--filter zlib --slice 0"
  "zlib sliced 64 KiB|--filter zlib --slice 64K"
  "zlib sliced 4 MiB|--filter zlib --slice 4M"
  "aes unsliced|--filter aes --slice 0"
  "aes sliced 4 MiB|--filter aes --slice 4M"
  "lzma sliced 4 MiB, 4 threads|--filter lzma --slice 4M -j 4"
)
[ "${LZMA:-1}" = 1 ] && cases+=("lzma unsliced|--filter lzma --slice 0"
                                "lzma unsliced, x86 converter off|--filter lzma --slice 0 --lzma-x86 off")
for c in "${cases[@]}"; do
  label=${c%%|*}
  read -r -a options <<<"${c#*|}"
  rm -f "$work/p.kaz"
  row "pack    $label" "$kaz" pack "$work/big" "$work/p.kaz" "${options[@]}"
  row "extract $label" "$kaz" extract "$work/p.kaz" "$work/out"
  rm -rf "$work/out"
  row "cat     $label" "$kaz" cat "$work/p.kaz" data/big.bin
  "$kaz" record "$work/p.seq" "$work/p.kaz" data/big.bin >/dev/null
  row "reorder $label" "$kaz" reorder "$work/p.seq" "$work/p.kaz"
  if [ "${options[1]}" = aes ]; then
    row "rekey   $label" "$kaz" rekey "$work/p.kaz" --new-key "another key"
  fi
  rm -f "$work/p.kaz" "$work/p.seq"
done

if [ -x "$writer" ]; then
  "$writer" v1 "$work" "$mib" >/dev/null
  row "upgrade version-1 pack, one zlib file" "$kaz" upgrade "$work/v1.kaz"
  rm -f "$work/v1.kaz"
fi

echo "$small small files"
for jobs in 1 "$(nproc)"; do
  rm -f "$work/s.kaz"
  row "pack --filter lzma -j $jobs" "$kaz" pack "$work/small" "$work/s.kaz" --filter lzma -j "$jobs"
  rm -f "$work/s.kaz"
  row "pack --type 2 --slice 4M (copied) -j $jobs" "$kaz" pack "$work/small" "$work/s.kaz" --type 2 --slice 4M -j "$jobs"
done
