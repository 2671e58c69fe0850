#!/usr/bin/env bash
# Sets the machine up, builds the library and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target KAZ kaz_demo
exec build/tools/kaz_demo build/libKAZ.so "$@"
