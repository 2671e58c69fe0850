#!/usr/bin/env bash
# Unpacks Debian's zlib source package (whose contrib/minizip the Windows build compiles) into
# the directory DEST; does nothing when DEST holds the sources already.
#   scripts/fetch-zlib-source.sh DEST
set -euo pipefail
dest=${1:?usage: fetch-zlib-source.sh DEST}
exec "$(dirname "$0")/fetch-debian-source.sh" zlib "$dest" contrib/minizip/unzip.c
