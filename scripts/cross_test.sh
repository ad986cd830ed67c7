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
#   qemu-aarch64-static -L <arm64 tree> -E LD_LIBRARY_PATH=<its library folders> <test>
#
# Tests left out under emulation (run everything with ZVE_CROSS_ALL=1):
#   - tests carrying the ctest label "slow" or "not_emulated"
#     (ctest -LE '^(slow|not_emulated)$'). A test opts in with
#       set_tests_properties(<name> PROPERTIES LABELS slow)
#     or, for discovered GoogleTest cases,
#       gtest_discover_tests(<target> PROPERTIES LABELS slow)
#   - the tests named in ZVE_CROSS_EXCLUDE, a ctest -E regular expression.
#     Its default names the ones known today:
#       MadeNetworks.EqualThePackagedGraphsOnRealPictures  (some 270 s under
#         qemu against seconds on the host: every network on real pictures)
#       install_and_host_example  (builds an out-of-tree program with the
#         host's compiler against the installed arm64 package: a host test)
#     Set ZVE_CROSS_EXCLUDE= (empty) to leave out only the labelled tests.
# Environment:
#   ZVE_CROSS_ALL=1          run every test
#   ZVE_CROSS_TEST_TIMEOUT   per-test limit in seconds (default 900)
#   ZVE_CROSS_JOBS           parallel builds and tests (default nproc)
#   ZVE_CROSS_KEEP_GOING=1   build what builds (ninja -k 0) and test that;
#                            a build failure still fails the script
#   ZVE_ASSETS_DIR, ZVE_PHOTOS_DIR, ZVE_NETWORKS_DIR
#                            as for scripts/test.sh; the defaults point at the
#                            host's fetched assets and at build/networks
#                            (else build-nets/networks),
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

# Flags from the toolchain file enter the cache only at the first configure:
# start a fresh cache when the toolchain file has changed since.
toolchain="$root/cmake/aarch64-linux-gnu.cmake"
if [ -f "$build/CMakeCache.txt" ] && [ "$toolchain" -nt "$build/CMakeCache.txt" ]; then
  rm -f "$build/CMakeCache.txt"
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" "$@" >/dev/null
t_conf=$(now)
# ZVE_CROSS_KEEP_GOING=1: build every target that can be built and test
# those; the build failure still decides the exit status.
build_status=0
if [ "${ZVE_CROSS_KEEP_GOING:-0}" = 1 ]; then
  cmake --build "$build" -j"$jobs" -- -k 0 || build_status=$?
else
  cmake --build "$build" -j"$jobs"
fi
t_build=$(now)

: "${ZVE_ASSETS_DIR:=$root/assets/expo}"
: "${ZVE_PHOTOS_DIR:=$root/assets/photos}"
if [ -z "${ZVE_NETWORKS_DIR:-}" ]; then
  # scripts/test.sh makes them in build/networks, make_networks.sh by
  # default in build-nets/networks.
  ZVE_NETWORKS_DIR=$root/build/networks
  [ -d "$ZVE_NETWORKS_DIR" ] || [ ! -d "$root/build-nets/networks" ] || ZVE_NETWORKS_DIR=$root/build-nets/networks
fi
export ZVE_ASSETS_DIR ZVE_PHOTOS_DIR ZVE_NETWORKS_DIR

# XNNPACK picks its ARM kernels at run time from what cpuinfo reports; say
# what it sees under the emulator (the test runtime_xnnpack_probe, which also
# runs with the others and fails when xnn_initialize does).
echo "cross_test: XNNPACK under qemu: $(ctest --test-dir "$build" -R '^runtime_xnnpack_probe$' -V 2>&1 |
  grep -Eo '(cpuinfo|xnn_initialize).*' | head -n 1 || true)"

default_exclude='^(MadeNetworks\.EqualThePackagedGraphsOnRealPictures|install_and_host_example)$'
filter=()
if [ "${ZVE_CROSS_ALL:-0}" != 1 ]; then
  filter+=(-LE '^(slow|not_emulated)$')
  exclude=${ZVE_CROSS_EXCLUDE-$default_exclude}
  [ -n "$exclude" ] && filter+=(-E "$exclude")
fi

status=0
ctest --test-dir "$build" --output-on-failure -j"$jobs" \
      --timeout "${ZVE_CROSS_TEST_TIMEOUT:-900}" "${filter[@]}" || status=$?
t_test=$(now)

echo "cross_test: setup $((t_setup - t0)) s, configure $((t_conf - t_setup)) s," \
     "build $((t_build - t_conf)) s, tests under qemu $((t_test - t_build)) s" \
     "(filter: ${filter[*]:-none})"
[ $build_status -ne 0 ] && echo "cross_test: the build failed (status $build_status)" >&2
[ $status -eq 0 ] && status=$build_status
exit $status
