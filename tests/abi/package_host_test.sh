#!/usr/bin/env bash
# The Windows package as a host team gets it. scripts/package-windows.sh packages the build's
# outputs (nothing is built again) into the scratch directory; the zip is unpacked and checked:
# the files it names, the stripped binaries with their debuglinks, the tool running from it. A
# host compiled by clang in Microsoft's ABI from the package's headers and linked by lld-link
# with its KAZ.lib, without any C runtime, then runs a whole session under wine with the
# packaged KAZ.dll beside it; linked with a KAZ.lib whose entries import the names with the
# underscore of Microsoft's C decoration, the same host must fail.
#   package_host_test.sh <source dir> <build dir> <scratch dir> <version> <clang> <wine>
set -euo pipefail
src=$1 build=$2 work=$3 version=$4 clang=$5 wine=$6
rm -rf "$work"
mkdir -p "$work/run"

fail() { echo "package host test: $*" >&2; exit 1; }
tool() { command -v "$1" || command -v "$1-14" || fail "$1 not found (scripts/setup-windows.sh installs it)"; }
objcopy=i686-w64-mingw32-objcopy objdump=i686-w64-mingw32-objdump nm=i686-w64-mingw32-nm
dlltool=$(tool llvm-dlltool)
lld_link=$(tool lld-link)
readobj=$(tool llvm-readobj)
hex() { od -An -v -t x1 | tr -d ' \n'; }

KAZ_WIN32_BUILD_DIR=$build bash "$src/scripts/package-windows.sh" --no-build --out "$work" \
  >"$work/package.log" 2>&1 || { cat "$work/package.log"; fail "scripts/package-windows.sh failed"; }
zip=$work/KAZ-$version-win32.zip
[ -f "$zip" ] || fail "no KAZ-$version-win32.zip made"
sdk=$work/sdk
unzip -q "$zip" -d "$sdk"
for f in bin/KAZ.dll bin/KAZ.dll.debug bin/kaz.exe lib/KAZ.lib lib/libKAZ.dll.a include/kaz.h \
  include/kaz_constants.h include/kaz.hpp docs/host-guide.md examples/client.cpp README.txt; do
  [ -f "$sdk/$f" ] || fail "$f not in the package"
done

# Stripped binaries: no debug section and no symbol; KAZ.dll's debug information is in the file
# its debuglink names, with that file's CRC-32 (gzip's trailer holds the same CRC).
for f in KAZ.dll kaz.exe; do
  ! "$objdump" -h "$sdk/bin/$f" | grep -q ' \.debug_' || fail "bin/$f keeps debug sections"
  "$objdump" -t "$sdk/bin/$f" | grep -q 'no symbols' || fail "bin/$f keeps its symbol table"
done
"$objdump" -h "$sdk/bin/KAZ.dll.debug" | grep -q ' \.debug_info ' || fail "KAZ.dll.debug has no .debug_info"
"$objcopy" --dump-section .gnu_debuglink="$work/debuglink" "$sdk/bin/KAZ.dll" "$work/dump.dll" ||
  fail "bin/KAZ.dll has no .gnu_debuglink"
name=KAZ.dll.debug
zeros=$(printf '%0*d' $((2 * (4 - ${#name} % 4))) 0)  # the name's NUL and the padding to 4
crc=$(gzip -c "$sdk/bin/KAZ.dll.debug" | tail -c 8 | head -c 4 | hex)
[ "$(hex <"$work/debuglink")" = "$(printf %s "$name" | hex)$zeros$crc" ] ||
  fail "the debuglink of bin/KAZ.dll does not name KAZ.dll.debug with its CRC"
cmake -DOBJDUMP="$objdump" -DDLL="$sdk/bin/KAZ.dll" -P "$src/tests/abi/check_dll.cmake" >/dev/null ||
  fail "the stripped KAZ.dll does not show the build's exports and imports"
"$nm" "$sdk/lib/libKAZ.dll.a" | grep -q ' __imp__CreateKAZ$' || fail "libKAZ.dll.a is not KAZ.dll's import library"

# The packaged tool finds the KAZ.dll beside it.
(cd "$work/run" && env -u KAZ_LIBRARY "$wine" "$sdk/bin/kaz.exe" pack ../sdk/include headers.kaz) \
  >"$work/kaz.log" 2>&1 || { cat "$work/kaz.log"; fail "the packaged kaz.exe cannot make a pack"; }
(cd "$work/run" && env -u KAZ_LIBRARY "$wine" "$sdk/bin/kaz.exe" ls headers.kaz) 2>&1 | grep -q kaz.hpp ||
  fail "the packaged kaz.exe cannot list its pack"

# The host: no C runtime, so its own entry point and import libraries of the few system
# functions it calls.
"$clang" --target=i686-pc-windows-msvc -std=c++17 -O1 -ffreestanding -fno-exceptions -fno-rtti \
  -fno-stack-protector -Wall -Wextra -Werror -DHOST_LINKS_IMPORT_LIBRARY=1 -I"$sdk/include" \
  -I"$src/tests" -c "$src/tests/abi/abi_host.cpp" -o "$work/host.obj"
system=()
for dll in kernel32 msvcrt ntdll; do
  "$dlltool" -m i386 -k -d "$src/tests/abi/host_$dll.def" -l "$work/$dll.lib"
  system+=("$work/$dll.lib")
done
link() {  # link <exe> <KAZ.lib>
  "$lld_link" /nologo /nodefaultlib /subsystem:console /entry:HostEntry /out:"$1" \
    "$work/host.obj" "$2" "${system[@]}"
}
link "$sdk/bin/sdk_host.exe" "$sdk/lib/KAZ.lib" || fail "lld-link cannot link the host with KAZ.lib"
status=0
(cd "$work/run" && "$wine" "$sdk/bin/sdk_host.exe") >"$work/host.log" 2>&1 || status=$?
cat "$work/host.log"
[ "$status" -eq 0 ] && grep -q ' passed, 0 failed' "$work/host.log" ||
  fail "the host linked with KAZ.lib failed (status $status)"

# KAZ.lib with each entry's name type changed from "drop the leading underscore" (2) to "the
# symbol's own name" (1): the host links, and its imports name _CreateKAZ and the others, which
# KAZ.dll does not export. The type is bits 2-4 of the 16-bit field at offset 18 of each short
# import member (i386: machine 0x014c at offset 6).
mkdir -p "$work/wrong"
perl -0777 -pe 's/(\x00\x00\xff\xff\x00\x00\x4c\x01.{10})\x08\x00/$1\x04\x00/gs' \
  "$sdk/lib/KAZ.lib" >"$work/wrong/KAZ.lib"
[ "$("$readobj" "$work/wrong/KAZ.lib" | grep -c 'Name type: name$')" -eq 4 ] ||
  fail "the wrong KAZ.lib was not made"
cp "$sdk/bin/KAZ.dll" "$work/wrong/"
link "$work/wrong/sdk_host.exe" "$work/wrong/KAZ.lib" || fail "lld-link cannot link the host with the wrong KAZ.lib"
status=0
(cd "$work/run" && "$wine" "$work/wrong/sdk_host.exe") >"$work/wrong.log" 2>&1 || status=$?
if [ "$status" -eq 0 ] || grep -q ' passed, 0 failed' "$work/wrong.log"; then
  cat "$work/wrong.log"
  fail "the host linked with an import library of decorated names ran (status $status)"
fi
echo "package host test: KAZ-$version-win32.zip serves a Microsoft-ABI host; decorated imports fail (status $status)"
