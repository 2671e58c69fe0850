#!/usr/bin/env bash
# One file of 1.5 GiB under wine, in a 32-bit process (2 GiB of address space): first the
# library's own test program at that size (pack from a native directory zlib sliced at 4 MiB,
# and AES sliced at 4 MiB; read back; extract; compare), then kaz.exe packing, verifying and
# extracting a generated file of that size, zlib and AES sliced at 4 MiB, compared with cmp.
# Prints each step's time and peak memory; exits non-zero when any step fails. Not part of CI
# (several minutes); CI runs the test program at 640 MiB.
#   scripts/big-file-wine.sh [WORKDIR]
# WORKDIR (default /work/tmp when it exists, else /tmp) holds the tool's files; the test program
# keeps its files in the wine prefix under the build folder. KAZ_BIG_FILE_MIB sets the size,
# KAZ_BIG_FILE_PARTS="library tool" (the default) the parts, KAZ_TOOL_EXE another build's
# kaz.exe.
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${KAZ_BIG_FILE_MIB:-1536}
base=${1:-$([ -d /work/tmp ] && echo /work/tmp || echo /tmp)}
dir=${KAZ_WIN32_BUILD_DIR:-build-win32}
case "$dir" in /*) abs=$dir ;; *) abs=$PWD/$dir ;; esac

scripts/build-windows.sh >/dev/null

# The test program and the tool each have up to three copies of the file on disk at once.
for place in "$base" "$abs"; do
  free=$(df --output=avail -BM "$place" | tail -n 1 | tr -dc 0-9)
  if [ "$free" -lt $((3 * mib + 1024)) ]; then
    echo "big-file-wine: $place has $free MiB free, $((3 * mib + 1024)) MiB needed" >&2
    exit 1
  fi
done

wine_env=(LC_ALL=C.UTF-8 WINEARCH=win32 WINEPREFIX="$abs/wine-prefix" WINEDEBUG=-all)
mkdir -p "$abs/wine-prefix"
work=$(mktemp -d "$base/kaz-big.XXXXXX")
env "${wine_env[@]}" setsid wineserver -p </dev/null >/dev/null 2>&1 &
trap 'env "${wine_env[@]}" wineserver -k >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
env "${wine_env[@]}" wine cmd /c exit >/dev/null 2>&1 || true

status=0
# Runs one step under wine; its time and the process's peak resident memory follow its output.
step() {
  local name=$1
  shift
  local stats
  stats=$(mktemp "$work/.time.XXXXXX")
  local result=0
  if env "${wine_env[@]}" /usr/bin/time -o "$stats" -f "%e s, peak %M KiB" wine "$@"; then
    echo "  $name: ok, $(cat "$stats")"
  else
    echo "  $name: FAILED, $(tail -n 1 "$stats")"
    status=1
    result=1
  fi
  rm -f "$stats"
  return "$result"
}

parts=" ${KAZ_BIG_FILE_PARTS:-library tool} "
if [[ $parts == *" library "* ]]; then
  echo "== the library's test program, $mib MiB"
  export KAZ_BIG_FILE_MIB=$mib
  step "kaz_big_file_tests" "$abs/tests/kaz_big_file_tests.exe" || true
fi
if [[ $parts != *" tool "* ]]; then
  exit "$status"
fi

echo "== kaz.exe, $mib MiB"
# Game-like content: text, tables of records, noise and padding, in 64 KiB blocks.
mkdir -p "$work/src"
python3 - "$work/src/big.bin" "$mib" <<'EOF'
import random, struct, sys
path, mib = sys.argv[1], int(sys.argv[2])
words = [w.encode() for w in "texture model sound level = \n script name 0.5 1024 true false player spawn "
         "door light shader mesh bone anim quest item npc map { } health damage speed x y".split(" ")]
block = 64 << 10
with open(path, "wb") as out:
    for index in range(mib * 1024 * 1024 // block):
        rng = random.Random(index)
        kind = rng.randrange(16)
        if kind < 5:
            data = b" ".join(rng.choices(words, k=block // 4))
        elif kind < 10:
            x, y, z = rng.randrange(4096), rng.randrange(4096), rng.randrange(4096)
            recs = []
            for r in range(block // 32):
                x, y, z = x + rng.randrange(-3, 4), y + rng.randrange(-3, 4), z + rng.randrange(-3, 4)
                recs.append(struct.pack("<Iiii16x", index * 2048 + r, x, y, z))
            data = b"".join(recs)
        elif kind < 14:
            data = rng.randbytes(block)
        else:
            data = b"".join(rng.randbytes(8) + bytes(4088) for _ in range(block // 4096))
        out.write(data[:block].ljust(block, b"\0"))
EOF
kaz=${KAZ_TOOL_EXE:-$abs/tools/kaz.exe}
# When kaz.exe cannot pack the file, a pack made by the Linux build's tool (the same format), if
# there is one, still lets verify and extract be tried.
native_kaz=${KAZ_NATIVE_TOOL:-build/tools/kaz}
w() { env "${wine_env[@]}" winepath -w "$1" 2>/dev/null; }
# Each set of pack options: zlib as the pack's own type, zlib in a pack of type 0, AES.
variants=("zlib --type 1 --filter zlib --slice 4194304" "zlib0 --filter zlib --slice 4194304"
          "aes --filter aes --slice 4194304")
for variant in "${variants[@]}"; do
  read -r name rest <<<"$variant"
  read -r -a options <<<"$rest"
  pack=$work/big-$name.kaz
  if ! step "pack ${options[*]}" "$kaz" pack "$(w "$work/src")" "$(w "$pack")" "${options[@]}"; then
    rm -f "$pack" "$pack.KAZ_BAK.tmp" "${pack%.kaz}_KAZ_BAK.tmp"
    if [ -x "$native_kaz" ] && "$native_kaz" pack "$work/src" "$pack" "${options[@]}" >/dev/null; then
      echo "  (packed by $native_kaz instead)"
    else
      continue
    fi
  fi
  echo "  pack: $(($(stat -c %s "$pack") >> 20)) MiB"
  step "verify" "$kaz" verify "$(w "$pack")" || true
  if step "extract" "$kaz" extract "$(w "$pack")" "$(w "$work/out-$name")"; then
    if cmp -s "$work/src/big.bin" "$work/out-$name/big.bin"; then
      echo "  extracted file: identical"
    else
      echo "  extracted file: DIFFERS"
      status=1
    fi
  fi
  rm -rf "$pack" "$work/out-$name"
done
exit "$status"
