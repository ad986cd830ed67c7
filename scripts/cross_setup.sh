#!/usr/bin/env bash
# Prepares this (amd64 Debian) machine to cross-build the project for
# aarch64-linux-gnu and to run the results under user-mode emulation.
#
#   scripts/cross_setup.sh            # as root; safe to run again
#
# What it installs:
#   - Debian's cross compilers (gcc/g++-aarch64-linux-gnu, with their arm64
#     libc, libstdc++ and libgcc under /usr/aarch64-linux-gnu) and
#     qemu-user-static. crossbuild-essential-arm64 is taken only when apt can
#     install it without upgrading anything: its dpkg-cross pulls Perl XS
#     modules that may demand a newer perl than the machine has, and the
#     compilers are all the build needs.
#   - The arm64 development packages of the dependencies (OpenCV core,
#     imgproc, imgcodecs, videoio, cpp-httplib for zve-face serve, libsvm,
#     GoogleTest, Google Benchmark, flatbuffers,
#     XNNPACK, pthreadpool, cpuinfo) with their run-time libraries.
#
# Side by side with the amd64 packages: the arm64 architecture is added to
# dpkg and, for the Multi-Arch "same" group, apt installs the arm64 packages
# itself when a dry run shows that no installed package would be removed or
# changed in version. Otherwise (typically the arm64 libc6 in the archive is
# newer than the machine's amd64 libc6, which Multi-Arch would force to
# upgrade), and always for XNNPACK and pthreadpool (which are not
# Multi-Arch, so their arm64 -dev would replace the amd64 one), the .deb
# files are downloaded with `apt-get download` and unpacked with
# `dpkg-deb -x` into a private tree, ZVE_AARCH64_DEPS (default
# /opt/zve-face-arm64; outside the source and build trees, which CMake's
# install export requires), laid out like the root file system
# (usr/include, usr/lib/aarch64-linux-gnu, ...). Nothing outside that tree
# changes and no package is ever removed. The toolchain file
# cmake/aarch64-linux-gnu.cmake searches both places.
#
# Environment:
#   ZVE_AARCH64_DEPS   where unpacked arm64 packages go (default
#                      /opt/zve-face-arm64)
#   ZVE_CROSS_APT=0    never apt-install arm64 packages; unpack everything
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deps=${ZVE_AARCH64_DEPS:-/opt/zve-face-arm64}
use_apt=${ZVE_CROSS_APT:-1}

if [ "$(id -u)" -ne 0 ]; then
  echo "cross_setup.sh installs packages with apt-get: run it as root" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive

log() { echo "cross_setup: $*"; }

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# A dry run of `apt-get install` that only adds packages: no removal and no
# new version of anything already installed.
apt_only_adds() {
  local sim
  if ! sim=$(apt-get install -s --no-install-recommends "$@" 2>&1); then
    return 1
  fi
  if grep -qE '^Remv ' <<<"$sim"; then return 1; fi
  if grep -qE '^Inst [^ ]+ \[' <<<"$sim"; then return 1; fi
  return 0
}

# Install with apt only if the dry run proves it adds packages and nothing
# else; say why not otherwise.
apt_install_clean() {
  local missing=() p
  for p in "$@"; do installed "$p" || missing+=("$p"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  if apt_only_adds "${missing[@]}"; then
    log "apt-get install ${missing[*]}"
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    return 0
  fi
  return 1
}

# --- architecture and package lists -----------------------------------------
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  log "dpkg --add-architecture arm64"
  dpkg --add-architecture arm64
  apt-get update -qq
elif ! apt-cache policy libc6:arm64 2>/dev/null | grep -q 'Candidate: [0-9]'; then
  apt-get update -qq
fi

# --- cross compilers and emulator -------------------------------------------
tools=(gcc-aarch64-linux-gnu g++-aarch64-linux-gnu qemu-user-static)
if ! apt_install_clean crossbuild-essential-arm64 "${tools[@]}"; then
  log "crossbuild-essential-arm64 would change installed packages; installing the compilers alone"
  apt_install_clean "${tools[@]}" || {
    echo "cross_setup: installing ${tools[*]} would remove or upgrade installed packages;" \
         "refusing. Dry run:" >&2
    apt-get install -s --no-install-recommends "${tools[@]}" | grep -E '^(Inst|Remv)' >&2 || true
    exit 1
  }
fi

# --- arm64 libraries ---------------------------------------------------------
multiarch_dev=(
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev libopencv-videoio-dev libcpp-httplib-dev
  libsvm-dev libgtest-dev libbenchmark-dev libflatbuffers-dev libcpuinfo-dev
)
# Not Multi-Arch: the arm64 package would replace the amd64 one.
private_dev=(libxnnpack-dev libpthreadpool-dev)

to_unpack=("${private_dev[@]}")
if [ "$use_apt" = 1 ] && apt_install_clean "${multiarch_dev[@]/%/:arm64}"; then
  log "Multi-Arch arm64 -dev packages installed with apt"
else
  log "arm64 -dev packages cannot be installed with apt without changing amd64 packages;" \
      "unpacking them into $deps"
  to_unpack+=("${multiarch_dev[@]}")
fi

# Provided by the cross toolchain under /usr/aarch64-linux-gnu (mixing a
# second libc into the search path would break the dynamic loader), or not
# libraries at all.
skip_re='^(libc6|libc6-dev|libc-dev-bin|libgcc-s1|libstdc\+\+6|gcc-12-base|linux-libc-dev|libcrypt-dev|libnsl-dev|libtirpc-dev|libgomp1|libatomic1|dpkg|tar|install-info|debconf|cdebconf|sysvinit-utils|perl-base)$'

# The run-time closure of the packages to unpack: each Depends/Pre-Depends
# group contributes its first alternative (first provider for a virtual
# name). Architecture "all" and Multi-Arch "foreign" packages (data, fonts,
# host tools such as flatc) are left out: the host's copy serves. Prints
# "name version" lines. apt-cache is called once per level of the
# dependency graph, not once per package, since every call reloads the
# package lists.
resolve_closure() {
  local -A seen=()
  local level=("$@")
  while [ ${#level[@]} -gt 0 ]; do
    local p fresh=()
    for p in "${level[@]}"; do
      [ -n "${seen[$p]:-}" ] && continue
      seen[$p]=1
      [[ $p =~ $skip_re ]] && continue
      installed "$p:arm64" && continue
      fresh+=("$p:arm64")
    done
    [ ${#fresh[@]} -eq 0 ] && break
    local keep=()
    while read -r name ver arch ma; do
      [ "$arch" = all ] && continue
      [ "$ma" = foreign ] && continue
      echo "$name $ver"
      keep+=("$name:arm64")
    done < <(apt-cache show --no-all-versions "${fresh[@]}" 2>/dev/null |
             awk '/^Package: /{n=$2} /^Version: /{v=$2} /^Architecture: /{a=$2}
                  /^Multi-Arch: /{m=$2}
                  /^$/ { if (n != "") print n, v, a, (m == "" ? "-" : m); n=v=a=m="" }
                  END { if (n != "") print n, v, a, (m == "" ? "-" : m) }')
    level=()
    [ ${#keep[@]} -eq 0 ] && break
    mapfile -t level < <(apt-cache depends --no-recommends --no-suggests --no-conflicts \
               --no-breaks --no-replaces --no-enhances "${keep[@]}" 2>/dev/null |
             awk '
               /^[^ ]/ { skipping = 0; wantprov = 0; next }
               /^ +\|?(Depends|PreDepends):/ {
                 alt = ($1 ~ /^\|/); name = $2
                 if (skipping) { skipping = alt; wantprov = 0; next }
                 if (name ~ /^</) { wantprov = 1 } else { print name; wantprov = 0 }
                 skipping = alt; next
               }
               /^    [^ ]/ { if (wantprov) { print $1; wantprov = 0 } next }
               { wantprov = 0 }' | sed 's/:arm64$//' | sort -u)
  done
}

mkdir -p "$deps"
stamp="$deps/.unpacked"
touch "$stamp"
mapfile -t closure < <(resolve_closure "${to_unpack[@]}" | sort -u)
log "${#closure[@]} arm64 packages in the closure"
need=()
for entry in "${closure[@]}"; do
  grep -qxF "$entry" "$stamp" || need+=("$entry")
done
if [ ${#need[@]} -gt 0 ]; then
  log "unpacking ${#need[@]} arm64 packages into $deps"
  debs=$(mktemp -d /tmp/zve-arm64-debs.XXXXXX)
  id _apt >/dev/null 2>&1 && chown _apt "$debs"
  trap 'rm -rf "$debs"' EXIT
  (cd "$debs" && apt-get download -qq $(printf '%s:arm64=%s\n' $(printf '%s\n' "${need[@]}")))
  for entry in "${need[@]}"; do
    name=${entry%% *}
    f=$(ls "$debs/${name}_"*"_arm64.deb" 2>/dev/null | head -n1)
    [ -n "$f" ] || { echo "cross_setup: download of $name failed" >&2; exit 1; }
    dpkg-deb -x "$f" "$deps"
    echo "$entry" >>"$stamp"
  done
fi

# Absolute symbolic links in the unpacked packages point into the host's
# root; make them relative so that they resolve inside the tree.
find "$deps" -type l -lname '/*' | while read -r l; do
  t=$(readlink "$l")
  ln -sfn "$(realpath -m --relative-to="$(dirname "$l")" "$deps$t")" "$l"
done

# BLAS and LAPACK reach the loader through update-alternatives links that
# the packages' maintainer scripts would make; make them here.
multiarch_lib="$deps/usr/lib/aarch64-linux-gnu"
for alt in blas/libblas.so.3 lapack/liblapack.so.3; do
  if [ -e "$multiarch_lib/$alt" ] && [ ! -e "$multiarch_lib/$(basename "$alt")" ]; then
    ln -s "$alt" "$multiarch_lib/$(basename "$alt")"
  fi
done

log "done: compilers $(aarch64-linux-gnu-g++ -dumpfullversion), $(qemu-aarch64-static --version | head -n1)"
