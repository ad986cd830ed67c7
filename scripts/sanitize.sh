#!/usr/bin/env bash
# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer:
# builds into build-asan (ZVE_FACE_SANITIZE=ON) and runs ctest.
#   scripts/sanitize.sh [BUILD_DIR] [extra ctest arguments...]
# The network files are those scripts/make_networks.sh made: ZVE_NETWORKS_DIR
# if set, else build/networks or build-nets/networks, else they are made into
# BUILD_DIR/networks. ZVE_SANITIZE_EXCLUDE (a ctest -E pattern) leaves tests
# out when time is short.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build-asan}"
shift || true

# -O1 with line tables (-g1), the sanitizers' usual build: it compiles in
# about half the time of -O2 -g (measured on six of the heaviest files, one
# core) and still names file and line in every report.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZVE_FACE_SANITIZE=ON \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DZVE_FACE_BUILD_BENCHMARKS=OFF -DZVE_FACE_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"

networks="${ZVE_NETWORKS_DIR:-}"
if [ -z "$networks" ]; then
  for d in "$root/build/networks" "$root/build-nets/networks"; do
    if [ -f "$d/ruvo/LightenedCNN_deploy_O1.zve" ]; then networks="$d"; break; fi
  done
fi
if [ -z "$networks" ]; then
  networks="$build/networks"
  bash "$root/scripts/make_networks.sh" "$networks"
fi

export ZVE_ASSETS_DIR="${ZVE_ASSETS_DIR:-$root/assets/expo}"
export ZVE_PHOTOS_DIR="${ZVE_PHOTOS_DIR:-$root/assets/photos}"
export ZVE_NETWORKS_DIR="$networks"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
exclude=()
[ -n "${ZVE_SANITIZE_EXCLUDE:-}" ] && exclude=(-E "$ZVE_SANITIZE_EXCLUDE")
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 900 "${exclude[@]}" "$@"
