#!/usr/bin/env bash
# Installs the 32-bit Windows cross toolchain and wine on a Debian 12 machine (run as root):
# the MinGW-w64 compilers and headers, zlib for MinGW, wine with its 32-bit part, and dpkg-dev
# for unpacking Debian's zlib and libdeflate sources (scripts/fetch-debian-source.sh, which the
# build runs), and LLVM's dlltool and linker for the package (scripts/package-windows.sh) and
# its test. Idempotent: the i386 architecture is added only when missing, and apt runs only
# when a package is missing.
set -euo pipefail

packages=(
  g++-mingw-w64-i686 mingw-w64-i686-dev libz-mingw-w64-dev
  wine wine32:i386 libgnutls30:i386
  dpkg-dev
  clang  # compiles the Microsoft-ABI test host of tests/abi
  llvm lld unzip  # llvm-dlltool and lld-link: the package's KAZ.lib and its test host
)

need_arch=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  need_arch=1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "$need_arch" -eq 0 ] && [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "setup-windows: missing packages: ${missing[*]:-none}; i386 architecture missing: $need_arch" \
    "(run this script as root)" >&2
  exit 1
fi
if [ "$need_arch" -eq 1 ]; then
  dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
