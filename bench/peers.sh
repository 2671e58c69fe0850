#!/usr/bin/env bash
# Pack builds side by side with the archivers a user could pick instead, on one generated tree,
# in one run: time (median of RUNS) and size of each, and their ratios; then the reads of
# kaz_bench_read_peers.
#   bench/peers.sh [MIB] [RUNS]     default: a tree of about 500 MiB, 3 runs each
# Needs a build in build/ (scripts/test.sh or cmake; KAZ_BUILD_DIR names another, such as a
# Release build with the benchmarks), zip, 7z, xz and bc.
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-500}
runs=${2:-3}
build=$(realpath "${KAZ_BUILD_DIR:-build}")
kaz="$build/tools/kaz"
reads="$build/bench/kaz_bench_read_peers"
export KAZ_LIBRARY="$build/libKAZ.so"
for tool in zip 7z xz python3 bc; do
  command -v "$tool" >/dev/null || { echo "peers: $tool is missing (apt-get install zip p7zip-full xz-utils bc)" >&2; exit 1; }
done
[ -x "$kaz" ] || { echo "peers: build the kaz tool first (cmake --build build)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kaz_peers_XXXXXX")
trap 'rm -rf "$work"' EXIT

# A mixed tree: script-like text, structured binary, incompressible blobs, many small files.
python3 - "$work/tree" "$mib" <<'PY'
import os, random, sys
root, mib = sys.argv[1], int(sys.argv[2])
rng = random.Random(14)
words = "local function return end if then else player score level enemy spawn item mesh".split()
total, i = 0, 0
while total < mib << 20:
    kind = i % 10
    d = os.path.join(root, f"d{i % 37}", f"s{i % 5}")
    os.makedirs(d, exist_ok=True)
    if kind < 4:    # small text
        data = (" ".join(rng.choice(words) for _ in range(rng.randint(20, 3000)))).encode()
    elif kind < 6:  # structured binary: tables of small numbers
        n = rng.randint(4096, 400000)
        data = bytes((j // 64 + (j % 16) * rng.randint(0, 3)) & 0xFF for j in range(n))
    elif kind < 7:  # incompressible
        data = os.urandom(rng.randint(10000, 2000000))
    elif kind < 8:  # a large text asset
        data = ("\n".join(" ".join(rng.choice(words) for _ in range(12)) for _ in range(rng.randint(1000, 40000)))).encode()
    else:           # tiny files
        data = f"[entry]\nid={i}\nname=item{i}\n".encode()
    with open(os.path.join(d, f"f{i}.bin"), "wb") as f:
        f.write(data)
    total += len(data)
    i += 1
print(f"tree: {i} files, {total / 2**20:.1f} MiB")
PY

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# time_of OUTPUT COMMAND...: the median wall time in seconds of RUNS runs; OUTPUT is removed first.
time_of() {
  local out=$1; shift
  for _ in $(seq "$runs"); do
    rm -rf "$out"
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    echo "$end - $start" | bc -l
  done | median
}
size_of() { stat -c %s "$1"; }
ratio() { echo "scale=2; $1 / $2" | bc -l; }
row() { printf '%-44s %9.2f s %10.1f MiB\n' "$1" "$2" "$(echo "$3 / 1048576" | bc -l)"; }

cd "$work"
threads=$(nproc)
echo "runs: $runs, hardware threads: $threads"
t_kz=$(KAZ_ENCODE_THREADS=1 time_of z.kaz "$kaz" pack --filter zlib tree z.kaz); s_kz=$(size_of z.kaz)
t_zip=$(time_of z.zip zip -6 -r -q z.zip tree); s_zip=$(size_of z.zip)
t_kl=$(KAZ_ENCODE_THREADS=1 time_of l.kaz "$kaz" pack --filter lzma tree l.kaz); s_kl=$(size_of l.kaz)
t_7z=$(time_of l.7z 7z a -mx=5 -mmt=1 -ms=off l.7z tree); s_7z=$(size_of l.7z)
t_kls=$(KAZ_ENCODE_THREADS=1 time_of ls.kaz "$kaz" pack --filter lzma --slice 4M tree ls.kaz)
t_klsN=$(KAZ_ENCODE_THREADS=$threads time_of ls.kaz "$kaz" pack --filter lzma --slice 4M tree ls.kaz)
t_7zN=$(time_of l.7z 7z a -mx=5 -mmt=on -ms=off l.7z tree)
# The pack's default filter with slices of 4 MiB: the tool copies whole directories through the
# library, which encodes different files at once. One thread against min(threads, 8).
jobs=$(( threads < 8 ? threads : 8 ))
t_cz1=$(time_of cz.kaz "$kaz" pack --type 1 --slice 4M -j 1 tree cz.kaz)
t_czN=$(time_of cz.kaz "$kaz" pack --type 1 --slice 4M -j "$jobs" tree cz.kaz); s_cz=$(size_of cz.kaz)
t_cl1=$(time_of cl.kaz "$kaz" pack --type 2 --slice 4M -j 1 tree cl.kaz)
t_clN=$(time_of cl.kaz "$kaz" pack --type 2 --slice 4M -j "$jobs" tree cl.kaz); s_cl=$(size_of cl.kaz)
tar -cf tree.tar tree
t_xz=$(time_of t.xz sh -c 'xz -5 -T1 -k -c tree.tar > t.xz'); s_xz=$(size_of t.xz)

row "kaz pack --filter zlib (1 thread)" "$t_kz" "$s_kz"
row "zip -6 -r" "$t_zip" "$s_zip"
row "kaz pack --filter lzma (1 thread)" "$t_kl" "$s_kl"
row "7z a -mx=5 -mmt=1 -ms=off" "$t_7z" "$s_7z"
row "xz -5 -T1 (one tar stream)" "$t_xz" "$s_xz"
printf '%-44s %9.2f s\n' "kaz pack --filter lzma --slice 4M, 1 thread" "$t_kls"
printf '%-44s %9.2f s\n' "kaz pack --filter lzma --slice 4M, $threads threads" "$t_klsN"
printf '%-44s %9.2f s\n' "7z a -mx=5 -mmt=on -ms=off" "$t_7zN"
row "kaz pack --type 1 --slice 4M -j 1" "$t_cz1" "$s_cz"
row "kaz pack --type 1 --slice 4M -j $jobs" "$t_czN" "$s_cz"
row "kaz pack --type 2 --slice 4M -j 1" "$t_cl1" "$s_cl"
row "kaz pack --type 2 --slice 4M -j $jobs" "$t_clN" "$s_cl"
echo "ratios (above 1: kaz is faster or smaller):"
echo "  zlib build speed vs zip -6:        $(ratio "$t_zip" "$t_kz")"
echo "  zlib pack size vs zip -6:           $(ratio "$s_zip" "$s_kz")"
echo "  lzma build speed vs 7z -mmt=1:      $(ratio "$t_7z" "$t_kl")"
echo "  lzma pack size vs 7z:               $(ratio "$s_7z" "$s_kl")"
echo "  lzma sliced speed-up, $threads threads: $(ratio "$t_kls" "$t_klsN")"
echo "  zlib copied speed-up, $jobs threads: $(ratio "$t_cz1" "$t_czN") (target $(echo "0.7 * $jobs" | bc -l | cut -c1-4))"
echo "  lzma copied speed-up, $jobs threads: $(ratio "$t_cl1" "$t_clN") (target $(echo "0.7 * $jobs" | bc -l | cut -c1-4))"

# Reads of a zlib-sliced file beside zlib's uncompress, libdeflate and PhysicsFS (its own data).
if [ -x "$reads" ]; then
  echo
  "$reads" 64 "$runs"
else
  echo "peers: $reads is not built (needs libphysfs-dev and libdeflate-dev); reads not compared" >&2
fi
