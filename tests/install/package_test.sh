#!/usr/bin/env bash
# Makes the Debian package of a build with CPack, unpacks it into a scratch root (dpkg -x, so
# the machine's own packages stay as they are) and builds and runs a host against the files
# there alone: the library with its SONAME, the headers, the CMake and pkg-config files, the tool.
#   package_test.sh <source dir> <build dir> <scratch dir> <C++ compiler>
set -euo pipefail
src=$1 build=$2 work=$3 cxx=$4
rm -rf "$work"
mkdir -p "$work/run"

fail() { echo "package test: $*" >&2; exit 1; }
holds() { local text=$1 out; shift; out=$("$@") && grep -qF -- "$text" <<<"$out"; }

(cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log") ||
  { cat "$work/cpack.log"; fail "cpack -G DEB failed"; }
deb=$(find "$work/out" -maxdepth 1 -name 'kaz_*.deb' | head -n 1)
[ -n "$deb" ] || fail "no kaz_*.deb made"
holds "Package: kaz" dpkg-deb -f "$deb" || fail "the package is not called kaz"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libssl libuuid zlib1g libstdc++; do
  grep -qF "$lib" <<<"$depends" || fail "the package does not depend on $lib: $depends"
done
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"
holds "libKAZ 1 kaz" cat "$work/control/shlibs" || fail "no shlibs entry for libKAZ.so.1"

usr=$work/root/usr
lib=$(dirname "$(find "$usr" -name 'libKAZ.so.1.0.0' | head -n 1)")
[ "$lib" != . ] || fail "libKAZ.so.1.0.0 not in the package"
[ "$(readlink "$lib/libKAZ.so.1")" = libKAZ.so.1.0.0 ] || fail "libKAZ.so.1 does not link to the library"
holds 'Library soname: [libKAZ.so.1]' readelf -d "$lib/libKAZ.so.1.0.0" || fail "no SONAME libKAZ.so.1"
for f in include/kaz.h include/kaz_constants.h include/kaz.hpp bin/kaz; do
  [ -f "$usr/$f" ] || fail "$f not in the package"
done
[ -f "$lib/cmake/KAZ/KAZConfig.cmake" ] || fail "the CMake package is missing"
[ -f "$lib/pkgconfig/kaz.pc" ] || fail "kaz.pc is missing"

# The tool names no library of the build it was made in: installed, it would load whatever
# library someone put there.
! grep -qF "$(realpath "$build")/libKAZ" "$usr/bin/kaz" || fail "the packaged kaz names the library of its build"

# The tool finds the library of the package beside it (../lib comes before anything else).
env -u KAZ_LIBRARY "$usr/bin/kaz" pack "$src/include" "$work/run/headers.kaz" >/dev/null ||
  fail "the packaged kaz cannot make a pack"
holds "kaz.hpp" env -u KAZ_LIBRARY "$usr/bin/kaz" ls "$work/run/headers.kaz" || fail "the packaged kaz cannot list a pack"

# A host built with the package's pkg-config file and run against its library.
export PKG_CONFIG_PATH=$lib/pkgconfig
[ "$(pkg-config --modversion kaz)" = 1.0.0 ] || fail "pkg-config reports another version"
# shellcheck disable=SC2046
"$cxx" -std=c++17 -Wall -Wextra -Werror "$src/tests/install/host.cpp" $(pkg-config --cflags --libs kaz) \
  -o "$work/host" || fail "build against the package"
LD_LIBRARY_PATH=$lib holds "$lib/libKAZ.so.1" ldd "$work/host" || fail "the host is not linked to the packaged library"
LD_LIBRARY_PATH=$lib "$work/host" "$work/run"
echo "package test: passed"
