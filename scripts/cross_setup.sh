#!/usr/bin/env bash
# Prepares this (amd64 Debian) machine to cross-build the project for
# aarch64-linux-gnu and to run the results under user-mode emulation.
#
#   scripts/cross_setup.sh            # as root; safe to run again
#
# What it installs:
#   - with apt: Debian's cross compilers (gcc/g++-aarch64-linux-gnu),
#     qemu-user-static and mmdebstrap, only when a dry run shows that nothing
#     installed would be removed or change version.
#   - with mmdebstrap: an arm64 root tree, ZVE_AARCH64_DEPS (default
#     /opt/zve-face-arm64), holding the -dev packages the build needs (C
#     library, libstdc++, OpenCV core/imgproc/imgcodecs/videoio, cpp-httplib,
#     nlohmann-json, CLI11, libsvm, GoogleTest, Google Benchmark, flatbuffers, XNNPACK,
#     pthreadpool, cpuinfo, ICU, libpng) and their run-time dependencies, as resolved by
#     apt. cmake/aarch64-linux-gnu.cmake uses it as CMAKE_SYSROOT. The host's
#     dpkg and its packages are not touched.
#
# The tree is made with --variant=extract: packages are unpacked, their
# maintainer scripts are not run (that would need the emulator registered
# with binfmt_misc). The two things those scripts would do that the build
# needs are done here: absolute symbolic links are made relative, so they
# resolve inside the tree, and the BLAS/LAPACK alternatives get their links.
#
# The .deb files it is made of are listed in .zve-debs there.
#
# A finished tree is kept when its package list is the same; after a change
# of the list, or over a tree of another kind, a new one is made next to it
# and replaces it once complete.
#
# Environment:
#   ZVE_AARCH64_DEPS    the arm64 tree (default /opt/zve-face-arm64)
#   ZVE_CROSS_SOURCES   apt sources for the tree, a file in sources.list or
#                       deb822 format (default: the host's Debian entries,
#                       /etc/apt/sources.list.d/debian.sources, else
#                       /etc/apt/sources.list)
#   ZVE_CROSS_SUITE     Debian release (default: the host's)
set -euo pipefail
tree=${ZVE_AARCH64_DEPS:-/opt/zve-face-arm64}
tree=${tree%/}
sources=${ZVE_CROSS_SOURCES:-}
if [ -z "$sources" ]; then
  sources=/etc/apt/sources.list.d/debian.sources
  [ -f "$sources" ] || sources=/etc/apt/sources.list
fi
suite=${ZVE_CROSS_SUITE:-$(. /etc/os-release && echo "$VERSION_CODENAME")}

if [ "$(id -u)" -ne 0 ]; then
  echo "cross_setup.sh installs packages with apt-get: run it as root" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
log() { echo "cross_setup: $*"; }

# --- host tools ---------------------------------------------------------------
tools=(gcc-aarch64-linux-gnu g++-aarch64-linux-gnu qemu-user-static mmdebstrap)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sim=$(apt-get install -s --no-install-recommends "${missing[@]}" 2>&1) || { echo "$sim" >&2; exit 1; }
  if grep -qE '^(Remv |Inst [^ ]+ \[)' <<<"$sim"; then
    echo "cross_setup: installing ${missing[*]} would remove or upgrade installed packages;" \
         "refusing. Dry run:" >&2
    grep -E '^(Inst|Remv)' <<<"$sim" >&2
    exit 1
  fi
  log "apt-get install ${missing[*]}"
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- arm64 tree ------------------------------------------------------------------
packages=(
  libc6-dev libstdc++-12-dev
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev libopencv-videoio-dev
  libcpp-httplib-dev nlohmann-json3-dev libsvm-dev libgtest-dev libbenchmark-dev libflatbuffers-dev
  libxnnpack-dev libpthreadpool-dev libcpuinfo-dev libcli11-dev libmosquitto-dev libssl-dev libicu-dev
  libpng-dev
)
stamp=.zve-packages
wanted="$suite ${packages[*]}"
if [ -f "$tree/$stamp" ] && [ "$(cat "$tree/$stamp")" = "$wanted" ]; then
  log "arm64 tree $tree is up to date"
else
  new=$tree.new
  rm -rf "$new" "$tree.old"
  mkdir -p "$(dirname "$tree")"
  log "making the arm64 tree with mmdebstrap ($suite, ${#packages[@]} packages and their dependencies)"
  mmdebstrap --quiet --variant=extract --mode=root --architectures=arm64 \
    --include="$(IFS=,; echo "${packages[*]}")" \
    --extract-hook='cd "$1/var/cache/apt/archives" && ls *.deb >"$1/.zve-debs"' \
    "$suite" "$new" "$sources"
  # Absolute links (libz.so -> /lib/...) would leave the tree.
  find "$new" -type l -lname '/*' ! -path "$new/dev/*" | while read -r l; do
    ln -sfn "$(realpath -m --relative-to="$(dirname "$l")" "$new$(readlink "$l")")" "$l"
  done
  lib=$new/usr/lib/aarch64-linux-gnu
  for alt in blas/libblas.so.3 lapack/liblapack.so.3; do
    if [ -e "$lib/$alt" ] && [ ! -e "$lib/${alt#*/}" ]; then ln -s "$alt" "$lib/${alt#*/}"; fi
  done
  echo "$wanted" >"$new/$stamp"
  if [ -e "$tree" ]; then
    mv "$tree" "$tree.old"
    mv "$new" "$tree"
    rm -rf "$tree.old"
  else
    mv "$new" "$tree"
  fi
  log "arm64 tree ready: $(du -sh "$tree" | cut -f1) in $tree"
fi

log "done: compilers $(aarch64-linux-gnu-g++ -dumpfullversion), $(qemu-aarch64-static --version | head -n1)"
