#!/usr/bin/env bash
# Unpacks Debian's 7zip source package, whose C/ directory holds the LZMA SDK that the library
# compiles (encoder, decoder, match finder, x86 branch converter), into the directory DEST; does
# nothing when DEST holds the sources already. Configure with -DKAZ_LZMA_SDK_DIR=DEST.
#   scripts/fetch-lzma-sdk-source.sh DEST
set -euo pipefail
dest=${1:?usage: fetch-lzma-sdk-source.sh DEST}
exec "$(dirname "$0")/fetch-debian-source.sh" 7zip "$dest" C/Bra86.c
