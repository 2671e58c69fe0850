#!/usr/bin/env bash
# Installs a build into a scratch prefix and builds hosts against the installed files only:
# once with find_package (this folder's project and examples/), once with pkg-config.
#   install_test.sh <source dir> <build dir> <scratch dir> <C++ compiler>
set -euo pipefail
src=$1 build=$2 work=$3 cxx=$4
rm -rf "$work"
mkdir -p "$work/run-fp" "$work/run-pc"
prefix=$work/prefix

fail() { echo "install test: $*" >&2; exit 1; }
# Whether the output of a command holds a fixed text. The output is taken whole first: with
# pipefail, `cmd | grep -q` fails when grep stops reading early and cmd dies of the closed pipe.
holds() { local text=$1 out; shift; out=$("$@") && grep -qF -- "$text" <<<"$out"; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log"

# The library with its SONAME and links, the headers, the tool, the package files.
libdir=$(dirname "$(find "$prefix" -name 'libKAZ.so.*.*.*' | head -n1)")
[ -n "$libdir" ] && [ -f "$libdir/libKAZ.so.1.0.0" ] || fail "libKAZ.so.1.0.0 not installed"
[ "$(readlink "$libdir/libKAZ.so")" = libKAZ.so.1 ] || fail "libKAZ.so does not link to libKAZ.so.1"
[ "$(readlink "$libdir/libKAZ.so.1")" = libKAZ.so.1.0.0 ] || fail "libKAZ.so.1 does not link to the library"
holds 'Library soname: [libKAZ.so.1]' readelf -d "$libdir/libKAZ.so.1.0.0" || fail "no SONAME libKAZ.so.1"
for f in include/kaz.h include/kaz_constants.h include/kaz.hpp bin/kaz; do
  [ -f "$prefix/$f" ] || fail "$f not installed"
done
[ -f "$libdir/cmake/KAZ/KAZConfig.cmake" ] && [ -f "$libdir/cmake/KAZ/KAZConfigVersion.cmake" ] ||
  fail "CMake package not installed"
[ -f "$libdir/pkgconfig/kaz.pc" ] || fail "kaz.pc not installed"

# The installed tool finds the installed library beside it.
"$prefix/bin/kaz" --help >/dev/null || fail "installed kaz does not run"

# find_package
cmake -S "$src/tests/install" -B "$work/fp" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON >"$work/fp.log" || { cat "$work/fp.log"; fail "configure with find_package"; }
cmake --build "$work/fp" >>"$work/fp.log" || { cat "$work/fp.log"; fail "build with find_package"; }
holds "$libdir/libKAZ.so.1" ldd "$work/fp/kaz_install_host" || fail "find_package host not linked to the installed library"
"$work/fp/kaz_install_host" "$work/run-fp"

# The examples as a project of their own.
cmake -S "$src/examples" -B "$work/examples" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON >"$work/examples.log" || { cat "$work/examples.log"; fail "configure examples"; }
cmake --build "$work/examples" >>"$work/examples.log" || { cat "$work/examples.log"; fail "build examples"; }

# pkg-config
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion kaz)" = 1.0.0 ] || fail "pkg-config reports another version"
# shellcheck disable=SC2046
"$cxx" -std=c++17 -Wall -Wextra -Werror "$src/tests/install/host.cpp" $(pkg-config --cflags --libs kaz) \
  -o "$work/pc_host" || fail "build with pkg-config"
LD_LIBRARY_PATH=$libdir holds "$libdir/libKAZ.so.1" ldd "$work/pc_host" || fail "pkg-config host not linked to the installed library"
LD_LIBRARY_PATH=$libdir "$work/pc_host" "$work/run-pc"
echo "install test: passed"
