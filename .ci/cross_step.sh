#!/usr/bin/env bash
# CI step for the AArch64 board: cross build and the fast tests under qemu.
#
#   .ci/cross_step.sh [BUILD_DIR]        (as root; default build-aarch64)
#
# Bounded in time: the package setup gets ZVE_CI_SETUP_LIMIT seconds
# (default 900; the first run makes the arm64 tree with mmdebstrap, some
# 310 packages, about 35 s on a fast link; later runs keep it), build and tests together ZVE_CI_CROSS_LIMIT seconds
# (default 2400). Tests labelled "slow" (the long network runs) are left out
# under emulation; ZVE_CROSS_ALL=1 takes them in. Exit status: that of the
# build or tests, 124 when a limit was reached.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-aarch64}

ci_step="cross step"
# shellcheck source=.ci/lib.sh
source "$root/.ci/lib.sh"

run_bounded "${ZVE_CI_SETUP_LIMIT:-900}" "arm64 setup" bash "$root/scripts/cross_setup.sh"
ZVE_CROSS_SETUP=0 run_bounded "${ZVE_CI_CROSS_LIMIT:-2400}" "cross build and tests" \
  bash "$root/scripts/cross_test.sh" "$build"
