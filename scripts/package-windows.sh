#!/usr/bin/env bash
# Builds the 32-bit Windows library (scripts/build-windows.sh) and writes the package for Windows
# hosts, build-win32/KAZ-<version>-win32.zip:
#   bin/KAZ.dll                stripped, with its debug information and symbols beside it in
#                              bin/KAZ.dll.debug, which a debugger finds through a GNU debuglink
#   bin/kaz.exe                the tool, stripped the same way; its kaz.exe.debug stays beside
#                              the zip (the tool's own faults are ours to debug, not the hosts')
#   lib/KAZ.lib                import library for Microsoft's linker (and lld-link)
#   lib/libKAZ.dll.a           import library for MinGW
#   include/, docs/host-guide.md, examples/, README.txt
# The version is the project's CMake version.
#   scripts/package-windows.sh [extra cmake arguments]
#   scripts/package-windows.sh --no-build [--out <dir>]   packages what the build directory holds,
#                                                          writing the zip into <dir>
set -euo pipefail

build=1
out=
if [ "${1:-}" = --no-build ]; then
  build=0
  shift
  if [ "${1:-}" = --out ] && [ $# -ge 2 ]; then
    mkdir -p "$2"
    out=$(cd "$2" && pwd)
    shift 2
  fi
  [ $# -eq 0 ] || { echo "usage: scripts/package-windows.sh --no-build [--out <dir>]" >&2; exit 2; }
fi
cd "$(dirname "$0")/.."

dir=${KAZ_WIN32_BUILD_DIR:-build-win32}
if [ "$build" -eq 1 ]; then
  scripts/build-windows.sh "$@"
fi
out=${out:-$dir}

version=$(sed -n 's/^project(KAZ VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package-windows: no version in CMakeLists.txt" >&2; exit 1; }
objcopy=i686-w64-mingw32-objcopy
dlltool=$(command -v llvm-dlltool || command -v llvm-dlltool-14 || true)
[ -n "$dlltool" ] || { echo "package-windows: llvm-dlltool not found (scripts/setup-windows.sh installs it)" >&2; exit 1; }
for f in KAZ.dll KAZ.dll.a tools/kaz.exe; do
  [ -f "$dir/$f" ] || { echo "package-windows: $dir/$f missing (run scripts/build-windows.sh)" >&2; exit 1; }
done

name=KAZ-$version-win32
mkdir -p "$out"
stage=$(mktemp -d "$out/.$name.XXXXXX")
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/bin" "$stage/lib" "$stage/include" "$stage/docs" "$stage/examples"

# Each binary loses its debug sections and symbol table to <binary>.debug beside it; the
# debuglink names that file and holds its CRC, which a debugger checks before it uses it.
cp "$dir/KAZ.dll" "$dir/tools/kaz.exe" "$stage/bin/"
for f in KAZ.dll kaz.exe; do
  (cd "$stage/bin" && "$objcopy" --only-keep-debug "$f" "$f.debug" &&
    "$objcopy" --strip-all --add-gnu-debuglink="$f.debug" "$f")
done
mv -f "$stage/bin/kaz.exe.debug" "$out/kaz.exe.debug"

# The .def file names each export and its ordinal. For i386, llvm-dlltool gives each the
# symbol Microsoft's compiler makes of an extern "C" __cdecl function (_CreateKAZ, and
# __imp__CreateKAZ for a dllimport declaration) and imports it by its plain name, as KAZ.dll
# exports it.
"$dlltool" -m i386 -d src/api/KAZ.def -D KAZ.dll -l "$stage/lib/KAZ.lib"
cp "$dir/KAZ.dll.a" "$stage/lib/libKAZ.dll.a"
cp include/*.h include/*.hpp "$stage/include/"
cp docs/host-guide.md "$stage/docs/"
cp -R examples/. "$stage/examples/"

sed 's/$/\r/' >"$stage/README.txt" <<EOF
KAZ $version for 32-bit Windows hosts

bin\\KAZ.dll           the library (exports CreateKAZ, ReleaseKAZ, SequenceKAZ, SetUseMemPool)
bin\\KAZ.dll.debug     its DWARF debug information and symbols; gdb and lldb find it beside
                      KAZ.dll (Visual Studio's debugger does not read it)
bin\\kaz.exe           the command-line tool; it loads the KAZ.dll beside it
lib\\KAZ.lib           import library for Microsoft's linker: link it and put KAZ.dll beside the
                      program
lib\\libKAZ.dll.a      import library for MinGW
include\\              kaz.h (the interface) with kaz_constants.h; kaz.hpp, an optional
                      C++17 layer over kaz.h
docs\\host-guide.md    the guide for hosts
examples\\             example hosts

KAZ.dll is a 32-bit DLL; it imports system DLLs only. docs\\host-guide.md, "Building against
KAZ", says how to build a host with it.
EOF

rm -f "$out/$name.zip.new"  # zip would add to a leftover
(cd "$stage" && zip -q -X -r "../$name.zip.new" .)
mv -f "$out/$name.zip.new" "$out/$name.zip"
echo "package-windows: $out/$name.zip"
