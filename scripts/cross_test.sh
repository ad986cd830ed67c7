#!/usr/bin/env bash
# Cross-builds the project for aarch64-linux-gnu and runs the test suite on
# the arm64 binaries under qemu-user.
#
#   scripts/cross_test.sh [BUILD_DIR] [extra cmake arguments...]
#
# BUILD_DIR defaults to build-aarch64. Steps: scripts/cross_setup.sh (as
# root, skipped when ZVE_CROSS_SETUP=0), configure with
# cmake/aarch64-linux-gnu.cmake, build, then ctest. The toolchain file sets
# CMAKE_CROSSCOMPILING_EMULATOR, so ctest (and gtest_discover_tests at build
# time) starts every test program as
#   qemu-aarch64-static -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH=<arm64 libs> <test>
#
# Slow tests under emulation. Emulation is some 5 to 30 times slower than
# the host, so by default the tests carrying the ctest label "slow" are not
# run (ctest -LE slow). A test opts in with
#   set_tests_properties(<name> PROPERTIES LABELS slow)
# or, for discovered GoogleTest cases,
#   gtest_discover_tests(<target> PROPERTIES LABELS slow)
# Environment:
#   ZVE_CROSS_ALL=1          run every test, the "slow" ones included
#   ZVE_CROSS_EXCLUDE=REGEX  also leave out the tests whose names match
#                            (ctest -E REGEX)
#   ZVE_CROSS_TEST_TIMEOUT   per-test limit in seconds (default 900)
#   ZVE_CROSS_JOBS           parallel builds and tests (default nproc)
#   ZVE_ASSETS_DIR, ZVE_PHOTOS_DIR, ZVE_NETWORKS_DIR
#                            as for scripts/test.sh; the defaults point at the
#                            host's fetched assets and at build/networks,
#                            since the network files are data and do not
#                            depend on the architecture.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-aarch64}
shift || true
jobs=${ZVE_CROSS_JOBS:-$(nproc)}

now() { date +%s; }
t0=$(now)

if [ "${ZVE_CROSS_SETUP:-1}" != 0 ]; then
  bash "$root/scripts/cross_setup.sh"
fi
t_setup=$(now)

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" "$@" >/dev/null
t_conf=$(now)
cmake --build "$build" -j"$jobs"
t_build=$(now)

: "${ZVE_ASSETS_DIR:=$root/assets/expo}"
: "${ZVE_PHOTOS_DIR:=$root/assets/photos}"
: "${ZVE_NETWORKS_DIR:=$root/build/networks}"
export ZVE_ASSETS_DIR ZVE_PHOTOS_DIR ZVE_NETWORKS_DIR

filter=()
[ "${ZVE_CROSS_ALL:-0}" = 1 ] || filter+=(-LE slow)
[ -n "${ZVE_CROSS_EXCLUDE:-}" ] && filter+=(-E "$ZVE_CROSS_EXCLUDE")

status=0
ctest --test-dir "$build" --output-on-failure -j"$jobs" \
      --timeout "${ZVE_CROSS_TEST_TIMEOUT:-900}" "${filter[@]}" || status=$?
t_test=$(now)

echo "cross_test: setup $((t_setup - t0)) s, configure $((t_conf - t_setup)) s," \
     "build $((t_build - t_conf)) s, tests under qemu $((t_test - t_build)) s" \
     "(filter: ${filter[*]:-none})"
exit $status
