#!/usr/bin/env bash
# Builds the 32-bit Windows library KAZ.dll and its test programs in build-win32/ with the MinGW
# cross toolchain (cmake/mingw-i686.cmake). Sets the machine up first, including the cross
# toolchain, wine, Debian's zlib sources for minizip, Debian's libdeflate sources for the
# zlib decoder and the LZMA SDK from Debian's 7zip sources.
#   scripts/build-windows.sh [extra cmake arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

dir=${KAZ_WIN32_BUILD_DIR:-build-win32}
case "$dir" in /*) deps=$dir/_deps ;; *) deps=$PWD/$dir/_deps ;; esac
sources=$deps/zlib-source
scripts/fetch-zlib-source.sh "$sources"
scripts/fetch-libdeflate-source.sh "$deps/libdeflate-source"
scripts/fetch-lzma-sdk-source.sh "$deps/lzma-sdk-source"
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DKAZ_BENCH=OFF -DKAZ_WARNINGS_AS_ERRORS=ON \
  -DKAZ_ZLIB_SOURCE_DIR="$sources" -DKAZ_LIBDEFLATE_SOURCE_DIR="$deps/libdeflate-source" \
  -DKAZ_LZMA_SDK_DIR="$deps/lzma-sdk-source" "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
echo "build-windows: $dir/KAZ.dll"
