#!/usr/bin/env bash
# The whole test run from nothing: packages, build, pretrained weights and
# photographs, network files, then every test.
#   scripts/test.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}

bash "$root/scripts/setup.sh"
bash "$root/scripts/fetch_assets.sh"
bash "$root/scripts/build.sh" "$build"
bash "$root/scripts/make_networks.sh" "$build/networks"

export ZVE_ASSETS_DIR="$root/assets/expo"
export ZVE_PHOTOS_DIR="$root/assets/photos"
export ZVE_NETWORKS_DIR="$build/networks"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
