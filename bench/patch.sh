#!/usr/bin/env bash
# kaz diff, apply and compact of a release's worth of changes, timed beside copying the same bytes.
#   bench/patch.sh [FILES] [MAX_KIB]   default: 480 files of up to 2.5 MiB, zlib
#   KAZ_PATCH_RUNS=N times the apply N times (default 3), each on a fresh copy of the base.
# Makes a tree, a new version of it (a fifth of the files changed, 5% removed, one directory
# removed, 30 added), packs both, and times: the diff of the two trees and of the two packs, the
# apply of the patch to a copy of the base against `cp` of the patch file, and checks the result
# against the new tree. Needs a build in build/ (KAZ_BUILD_DIR names another, e.g. a Release one).
set -euo pipefail
cd "$(dirname "$0")/.."
files=${1:-480}
maxkib=${2:-2560}
build=$(realpath "${KAZ_BUILD_DIR:-build}")
kaz="$build/tools/kaz"
export KAZ_LIBRARY="$build/libKAZ.so"
[ -x "$kaz" ] || { echo "patch bench: build the kaz tool first" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kaz_patch_XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$work" "$files" "$maxkib" <<'PY'
import os, random, shutil, sys
work, files, maxkib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(24)
words = "local function return end if then else player score level enemy spawn item mesh".split()
def content(n):
    if rng.random() < 0.3:
        return os.urandom(n)
    out = bytearray()
    while len(out) < n:
        out += (" ".join(rng.choice(words) for _ in range(200)) + "\n").encode()
    return bytes(out[:n])
old = os.path.join(work, "old")
for i in range(files):
    d = os.path.join(old, f"d{i % 12}", f"s{i % 3}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i}.bin"), "wb") as f:
        f.write(content(rng.randint(1, maxkib << 10)))
new = os.path.join(work, "new")
shutil.copytree(old, new)
paths = sorted(os.path.join(dp, n) for dp, _, ns in os.walk(new) for n in ns)
rng.shuffle(paths)
changed, removed = paths[: files // 5], paths[files // 5 : files // 5 + files // 20]
for p in changed:
    with open(p, "r+b") as f:
        f.seek(rng.randint(0, max(0, os.path.getsize(p) - 1)))
        f.write(b"patched")
for p in removed:
    os.remove(p)
shutil.rmtree(os.path.join(new, "d11", "s2"), ignore_errors=True)
for i in range(30):
    d = os.path.join(new, "added", f"a{i % 4}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"n{i}.bin"), "wb") as f:
        f.write(content(rng.randint(1, maxkib << 10)))
PY

now() { date +%s.%N; }
since() { echo "$(now) - $1" | bc; }
"$kaz" pack "$work/old" "$work/old.kaz" --type 1 >/dev/null
"$kaz" pack "$work/new" "$work/new.kaz" --type 1 >/dev/null
content=$(du -sb "$work/old" | cut -f1)
echo "tree: $files files, $((content >> 20)) MiB; pack $(($(stat -c %s "$work/old.kaz") >> 20)) MiB"

t=$(now); "$kaz" diff "$work/old" "$work/new" "$work/tree_patch.kaz" --type 1 >/dev/null; d1=$(since "$t")
t=$(now); "$kaz" diff "$work/old.kaz" "$work/new.kaz" "$work/patch.kaz" >/dev/null; d2=$(since "$t")
echo "diff of the trees: ${d1} s; of the packs: ${d2} s ($(echo "$content / $d2 / 1000000" | bc) MB/s of OLD's content)"

# A fresh pack of just the carried files, for the patch's size.
"$kaz" extract "$work/patch.kaz" "$work/carried" >/dev/null
rm -f "$work/carried/.kazpatch"
"$kaz" pack "$work/carried" "$work/carried.kaz" --type 1 >/dev/null
ps=$(stat -c %s "$work/patch.kaz"); cs=$(stat -c %s "$work/carried.kaz")
echo "patch $ps bytes; a fresh pack of the carried files $cs bytes ($(echo "scale=3; $ps / $cs" | bc)x)"

# Each run starts from a base copy that is on the disk already: the flush at the end of the apply
# would otherwise write the whole copy too, which the cp it is compared with does not.
for run in $(seq "${KAZ_PATCH_RUNS:-3}"); do
  rm -f "$work/base.kaz" "$work/patch_copy.kaz"
  cp "$work/old.kaz" "$work/base.kaz"
  sync
  t=$(now); cp "$work/patch.kaz" "$work/patch_copy.kaz"; sync "$work/patch_copy.kaz"; c=$(since "$t")
  t=$(now); "$kaz" apply "$work/base.kaz" "$work/patch.kaz" >/dev/null; a=$(since "$t")
  echo "apply ${a} s; cp + sync of the patch ${c} s ($(echo "scale=2; $a / $c" | bc)x)"
done
"$kaz" extract "$work/base.kaz" "$work/result" >/dev/null
diff -r "$work/result" "$work/new" && echo "applied base = new tree"
