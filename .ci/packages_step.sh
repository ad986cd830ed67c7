#!/usr/bin/env bash
# CI step for the Debian packages: makes them from nothing, checks both
# architectures' sets, installs the native set in a bare Debian 12 root
# (test_debian_install.sh), boots such a root to run the service under
# systemd (test_service_boot.sh) and runs the arm64 set under qemu
# (test_arm64_tree.sh).
#
#   .ci/packages_step.sh [OUT]          # as root; OUT default build-packages
#
# Each stage is bounded in time (seconds): ZVE_CI_PACKAGE_LIMIT (both
# builds and CPack, default 1800), ZVE_CI_DEBIAN_LIMIT (the Debian root,
# default 1200: the first run makes the base root and downloads the
# dependencies, later runs take both from /var/cache/zve-face-ci),
# ZVE_CI_BOOT_LIMIT (default 900), ZVE_CI_ARM64_LIMIT (default 600). Exit
# status: the first failing stage's, 124 when a limit was reached.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-packages}
here=$root/tests/packaging

ci_step="packages step"
# shellcheck source=.ci/lib.sh
source "$root/.ci/lib.sh"

echo "=== Debian packages"
run_bounded "${ZVE_CI_PACKAGE_LIMIT:-1800}" "scripts/package.sh" bash "$root/scripts/package.sh" "$out"
run_bounded 120 "check amd64" bash "$here/check_packages.sh" "$out/amd64"
run_bounded 120 "check arm64" bash "$here/check_packages.sh" "$out/arm64" "$out/amd64"
run_bounded "${ZVE_CI_DEBIAN_LIMIT:-1200}" "Debian 12 root" bash "$here/test_debian_install.sh" "$out/amd64"
run_bounded "${ZVE_CI_BOOT_LIMIT:-900}" "service under systemd" bash "$here/test_service_boot.sh" "$out/amd64"
run_bounded "${ZVE_CI_ARM64_LIMIT:-600}" "arm64 under qemu" bash "$here/test_arm64_tree.sh" "$out/arm64"
echo "packages step: ${ci_times[*]/%/;}"
