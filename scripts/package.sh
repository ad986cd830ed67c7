#!/usr/bin/env bash
# Makes the Debian packages from nothing: packages to build with, the
# pretrained weights, a native build and, for the board, an AArch64 cross
# build, each packaged with CPack (cmake/Packaging.cmake).
#
#   scripts/package.sh [OUT] [--arch amd64|arm64|all]     # as root
#
# OUT (default build-packages/) receives one folder per architecture, each
# a complete set to install with `apt-get install ./*.deb`:
#   OUT/amd64/  libzve-face1, libzve-face-dev, zve-face (amd64),
#               zve-face-networks, zve-face-service (all)
#   OUT/arm64/  the same with the arm64 builds of the first three
# and the build folders OUT/build-amd64/, OUT/build-arm64/. The native build
# always runs: it makes the network files (with tools/make_networks, which
# runs on the build machine), the architecture-independent packages, and the
# dependency fields the arm64 packages copy. --arch amd64 leaves the cross
# build out; --arch arm64 keeps only OUT/arm64/.
#
# Environment: ZVE_PACKAGE_JOBS (parallel build jobs, default nproc),
# ZVE_CROSS_SETUP=0 (skip scripts/cross_setup.sh, already run).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=""
arch=all
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) arch=${2:?--arch needs amd64, arm64 or all}; shift 2 ;;
    -h|--help) sed -n '2,21p' "$0"; exit 0 ;;
    -*) echo "package.sh: unknown option '$1'" >&2; exit 2 ;;
    *) [ -z "$out" ] || { echo "package.sh: one output folder only" >&2; exit 2; }
       out=$1; shift ;;
  esac
done
case "$arch" in amd64|arm64|all) ;; *) echo "package.sh: --arch takes amd64, arm64 or all" >&2; exit 2 ;; esac
out=$(mkdir -p "${out:-$root/build-packages}" && cd "${out:-$root/build-packages}" && pwd)
jobs=${ZVE_PACKAGE_JOBS:-$(nproc)}
native=$(dpkg --print-architecture)

log() { echo "package.sh: $*"; }
now() { date +%s; }
t0=$(now)

bash "$root/scripts/setup.sh"
bash "$root/scripts/fetch_assets.sh"

# configure BUILD_DIR [cmake arguments...]: a packaging build without tests
# or benchmarks, installing under /usr.
configure() {
  local build=$1; shift
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX=/usr -DZVE_FACE_PACKAGING=ON \
    -DZVE_FACE_BUILD_TESTS=OFF -DZVE_FACE_BUILD_BENCHMARKS=OFF -DZVE_FACE_BUILD_HOST=ON -DZVE_FACE_BUILD_APP=ON -DZVE_FACE_BUILD_EXAMPLES=OFF \
    "$@" >"$build.configure.log" || { cat "$build.configure.log" >&2; return 1; }
}

# package BUILD_DIR DEST: runs CPack and moves the packages into DEST, which
# holds nothing else afterwards.
package() {
  local build=$1 dest=$2
  rm -rf "$build/cpack" "$dest"
  mkdir -p "$dest"
  cpack --config "$build/CPackConfig.cmake" -B "$build/cpack" >"$build/cpack.log" 2>&1 ||
    { cat "$build/cpack.log" >&2; return 1; }
  mv "$build"/cpack/*.deb "$dest/"
}

log "native ($native) build in $out/build-$native"
# ZVE_FACE_WERROR as the tests' build has it (CI), so that a shared compiler
# cache serves this build from that one.
configure "$out/build-$native" -DZVE_FACE_BUILD_TOOLS=ON -DZVE_FACE_WERROR="${ZVE_FACE_WERROR:-OFF}"
cmake --build "$out/build-$native" -j"$jobs"
package "$out/build-$native" "$out/$native"
t_native=$(now)

if [ "$arch" != "$native" ] && [ "$native" != arm64 ]; then
  if [ "${ZVE_CROSS_SETUP:-1}" != 0 ]; then
    bash "$root/scripts/cross_setup.sh"
  fi
  log "arm64 cross build in $out/build-arm64"
  # Settings of the toolchain file enter the cache only at the first
  # configure: start afresh when it changed since.
  toolchain=$root/cmake/aarch64-linux-gnu.cmake
  if [ "$toolchain" -nt "$out/build-arm64/CMakeCache.txt" ]; then rm -f "$out/build-arm64/CMakeCache.txt"; fi
  # The Depends fields are copied from the native packages: dpkg cannot
  # be asked about the unpacked arm64 libraries.
  configure "$out/build-arm64" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DZVE_FACE_BUILD_TOOLS=OFF -DZVE_FACE_DEB_DEPENDS_FROM="$out/$native"
  cmake --build "$out/build-arm64" -j"$jobs"
  package "$out/build-arm64" "$out/arm64"
  # The same network files and service on every architecture.
  cp "$out/$native"/*_all.deb "$out/arm64/"
fi
t_cross=$(now)
[ "$arch" = arm64 ] && [ "$native" != arm64 ] && rm -rf "${out:?}/$native"

for d in "$out"/amd64 "$out"/arm64; do
  [ -d "$d" ] || continue
  log "$d:"
  (cd "$d" && ls -1 *.deb | sed 's/^/  /')
done
log "native $((t_native - t0)) s, cross $((t_cross - t_native)) s"
