#!/usr/bin/env bash
# Unpacks Debian's libdeflate source package (whose decoder the Windows build compiles) into the
# directory DEST; does nothing when DEST holds the sources already.
#   scripts/fetch-libdeflate-source.sh DEST
set -euo pipefail
dest=${1:?usage: fetch-libdeflate-source.sh DEST}
exec "$(dirname "$0")/fetch-debian-source.sh" libdeflate "$dest" lib/zlib_decompress.c
