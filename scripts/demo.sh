#!/usr/bin/env bash
# The main job: sets the machine up, builds the library and the kaz tool, and runs a short,
# realistic session with the tool on a generated game-data tree (or on the directory given as
# the first argument): packs it with each filter, lists, inspects, verifies, extracts and
# compares with the source, patches a pack, makes and applies a release patch and compacts the
# pack, re-keys one, and reorders one by a recorded order.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
echo "building the library and the kaz tool in build/"
sdk=$PWD/build/_deps/lzma-sdk-source
if ! log=$( (scripts/fetch-lzma-sdk-source.sh "$sdk" && cmake -S . -B build -DKAZ_LZMA_SDK_DIR="$sdk" &&
             cmake --build build -j"$(nproc)" --target KAZ kaz kaz_demo) 2>&1); then
  printf '%s\n' "$log" >&2
  exit 1
fi
kaz="$PWD/build/tools/kaz"
export KAZ_LIBRARY="$PWD/build/libKAZ.so"
unset KAZ_KEY KAZ_NEW_KEY

work=$(mktemp -d "${TMPDIR:-/tmp}/kaz_demo_XXXXXX")
trap 'rm -rf "$work"' EXIT
step() { printf '\n== %s\n' "$*"; }
run() { printf '$ kaz %s\n' "$*"; "$kaz" "$@"; }

if [ $# -gt 0 ]; then
  src=$(cd "$1" && pwd)
  step "source: $src"
else
  src="$work/game"
  step "generating a game-data tree in $src"
  python3 - "$src" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(2024)
words = "local function return end if then else player score level enemy spawn item".split()
dirs = ["", "maps", "maps/town", "maps/dungeon", "sound", "sound/music", "ui", "ui/icons",
        "scripts", "scripts/ai", "données", "empty"]
for d in dirs:
    os.makedirs(os.path.join(root, d), exist_ok=True)
def text(n):  # script-like text: compresses well
    return (" ".join(rng.choice(words) for _ in range(n)) + "\n").encode()
for i in range(320):
    kind = i % 8
    d = rng.choice(dirs[:-1])
    if kind in (0, 1):
        name, data = f"script_{i}.lua", text(rng.randint(10, 4000))
    elif kind == 2:
        name, data = f"texture_{i}.dds", os.urandom(rng.randint(1000, 120000))  # incompressible
    elif kind == 3:
        name, data = f"level_{i}.map", bytes(rng.randint(0, 255) // 32 for _ in range(rng.randint(4096, 90000)))
    elif kind == 4:
        name, data = f"flag_{i}.dat", b""  # empty
    elif kind == 5:
        name, data = f"config_{i}.ini", f"[section]\nvalue={i}\nname=é{i}\n".encode()
    elif kind == 6:
        name, data = f"pad_{i}.bin", bytes(4096 * rng.randint(1, 8))  # zeros, on slice boundaries
    else:
        name, data = f"voice_é_{i}.ogg", os.urandom(rng.randint(100, 30000)) + text(200)
    with open(os.path.join(root, d, name), "wb") as f:
        f.write(data)
# one large file, read through slices
with open(os.path.join(root, "sound/music/theme.ogg"), "wb") as f:
    f.write(os.urandom(1 << 20) + text(200000))
PY
fi
files=$(find "$src" -type f | wc -l)
dirs=$(find "$src" -mindepth 1 -type d | wc -l)
bytes=$(du -sb "$src" | cut -f1)
echo "$files files, $dirs directories, $bytes bytes"

step "packing with each filter"
printf 'demo-key-of-the-aes-pack' >"$work/aes.key"
declare -A packed
declare -A options=(
  [none]="--filter none"
  [zlib]="--filter zlib --slice 64K"
  [lzma]="--filter lzma"
  [aes]="--filter aes --slice 16K --key-file $work/aes.key"
)
for filter in none zlib lzma aes; do
  # shellcheck disable=SC2086
  run pack "$src" "$work/$filter.kaz" ${options[$filter]}
  packed[$filter]=$(stat -c %s "$work/$filter.kaz")
done

step "listing and inspecting"
run ls -l "$work/zlib.kaz" scripts >"$work/listing.txt"
head -n 6 "$work/listing.txt"
echo "... ($(wc -l <"$work/listing.txt") entries below scripts/)"
run info "$work/lzma.kaz"
run cat "$work/zlib.kaz" "$(cd "$src" && find . -name 'config_*.ini' | head -n 1 | cut -c3-)"

step "verifying and extracting every pack, comparing with the source"
for filter in none zlib lzma aes; do
  keyopt=()
  [ "$filter" = aes ] && keyopt=(--key-file "$work/aes.key")
  run verify "$work/$filter.kaz" "${keyopt[@]}"
  run extract "$work/$filter.kaz" "$work/out-$filter" "${keyopt[@]}"
  diff -r "$src" "$work/out-$filter" >/dev/null && echo "identical to the source: $filter.kaz"
done

step "a wrong key is refused (code 2 WrongKey), and the key never shows"
KAZ_KEY=not-the-key "$kaz" ls "$work/aes.kaz" || echo "(exit status $?)"

step "patching a pack: add a file, replace one, remove a directory"
printf 'patched\n' >"$work/patch.txt"
run add "$work/zlib.kaz" "$work/patch.txt" patches/readme.txt
run add "$work/zlib.kaz" "$work/patch.txt" "$(cd "$src" && find . -name 'config_*.ini' | head -n 1 | cut -c3-)"
run rm "$work/zlib.kaz" maps/dungeon
run verify "$work/zlib.kaz"

step "a release as a patch: diff two trees, apply the patch to a pack, then compact it"
cp -r "$src" "$work/next"
printf 'release 2\n' >"$work/next/release.txt"
first=$(cd "$work/next" && find . -type f | sort | head -n 1)
printf -- '-- changed in release 2\n' >>"$work/next/$first"
rm -rf "$work/next/sound"
run pack "$src" "$work/release1.kaz" --type 1
run diff "$src" "$work/next" "$work/release2.patch.kaz" --type 1
run apply "$work/release1.kaz" "$work/release2.patch.kaz"
run apply "$work/release1.kaz" "$work/release2.patch.kaz" || echo "(refused a second time: exit status $?)"
run compact "$work/release1.kaz"
run extract "$work/release1.kaz" "$work/out-release2"
diff -r "$work/next" "$work/out-release2" >/dev/null && echo "the patched pack holds release 2 exactly"

step "changing the key of the aes pack"
KAZ_NEW_KEY=a-new-key run rekey "$work/aes.kaz" --key-file "$work/aes.key"
KAZ_KEY=a-new-key run verify "$work/aes.kaz"

step "recording an access order and reordering the lzma pack by it"
run record "$work/order.seq" "$work/lzma.kaz" sound/music/theme.ogg ui scripts
run reorder "$work/order.seq" "$work/lzma.kaz"
run verify "$work/lzma.kaz"
run extract "$work/lzma.kaz" "$work/out-reordered"
diff -r "$src" "$work/out-reordered" >/dev/null && echo "identical to the source after reordering"

step "summary: the packs as first built"
printf '%-6s %-34s %12s %8s\n' filter options "pack bytes" "of src"
for filter in none zlib lzma aes; do
  size=${packed[$filter]}
  shown=$(printf '%s' "${options[$filter]}" | sed "s|--key-file $work/|--key-file |")
  printf '%-6s %-34s %12s %7s%%\n' "$filter" "${shown#--filter $filter}" "$size" "$((size * 100 / bytes))"
done
echo "demo finished: $files files packed four ways, verified, extracted and compared"
