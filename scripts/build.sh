#!/usr/bin/env bash
# Configures and builds the project into a build folder (default: build).
#   scripts/build.sh [BUILD_DIR] [extra cmake arguments...]
# ZVE_FACE_WERROR=ON (as CI sets it) makes warnings errors.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZVE_FACE_WERROR="${ZVE_FACE_WERROR:-OFF}" "$@" \
  >/dev/null
cmake --build "$build" -j"$(nproc)"
