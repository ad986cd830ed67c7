#!/usr/bin/env bash
# Builds, once, a QEMU aarch64-linux-user with TCG plugins and its
# instruction-counting plugin, from Debian's qemu source package, and prints
# the folder that holds them (bin/qemu-aarch64, lib/libinsn.so).
#
#   bench/aarch64/qemu_plugins.sh          # as root (installs build tools)
#
# Steps:
#   - a private apt state under the cache: a deb-src entry for each Debian
#     archive of the host's apt sources (the same URIs and suites), so the
#     host's apt configuration is not touched;
#   - `apt-get source qemu` there (Debian's patches applied by dpkg-source);
#   - the tools a linux-user build needs, with apt-get, only when a dry run
#     shows that nothing installed would be removed or change version (a
#     subset of the package's Build-Depends: the system emulators' libraries
#     are not needed);
#   - bench/aarch64/qemu-cpuinfo-midr.patch: the guest's /proc/cpuinfo shows
#     the -cpu model's MIDR (implementer, part, variant, revision) instead of
#     the host's, so that cpuinfo, and through it XNNPACK, picks the kernels
#     of that core;
#   - configure --target-list=aarch64-linux-user --enable-plugins, build
#     qemu-aarch64 and tests/plugin/libinsn.so.
#
# The result is kept in ZVE_QEMU_CACHE (default .cache/qemu-plugins in the
# source tree, git-ignored) and reused while the source version and the
# patch are the same.
#
# Environment:
#   ZVE_QEMU_CACHE      where it is built and kept
#   ZVE_QEMU_SOURCES    apt sources to take the deb-src entries from (default
#                       /etc/apt/sources.list.d/debian.sources, else
#                       /etc/apt/sources.list)
#   ZVE_QEMU_JOBS       parallel compile jobs (default 8)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cache=${ZVE_QEMU_CACHE:-$root/.cache/qemu-plugins}
jobs=${ZVE_QEMU_JOBS:-8}
patch=$here/qemu-cpuinfo-midr.patch
log() { echo "qemu_plugins: $*" >&2; }

sources=${ZVE_QEMU_SOURCES:-}
if [ -z "$sources" ]; then
  sources=/etc/apt/sources.list.d/debian.sources
  [ -f "$sources" ] || sources=/etc/apt/sources.list
fi

mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
apt_dir=$cache/apt
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list"
          -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
          -o "Dir::State::Lists=$apt_dir/lists"
          -o "Dir::Cache=$apt_dir/cache"
          -o "Debug::NoLocking=1")

# --- deb-src entries from the host's Debian entries -------------------------------
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
: >"$apt_dir/sources.list"
if grep -qE '^[[:space:]]*Types:' "$sources"; then
  # deb822: each stanza's Types becomes deb-src.
  sed -E 's/^([[:space:]]*Types:).*/\1 deb-src/' "$sources" >"$apt_dir/sources.list.d/src.sources"
else
  rm -f "$apt_dir/sources.list.d/src.sources"
  sed -nE 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$sources" >"$apt_dir/sources.list"
fi

have_result() {
  [ -x "$cache/bin/qemu-aarch64" ] && [ -f "$cache/lib/libinsn.so" ] &&
    [ -f "$cache/stamp" ] && [ "$(cat "$cache/stamp")" = "$1" ]
}

# With a finished build whose stamp matches the patch, skip the index update
# unless asked: the result does not depend on the network then.
patch_sum=$(sha256sum "$patch" | cut -d' ' -f1)
if [ -f "$cache/stamp" ] && [ "${ZVE_QEMU_REFRESH:-0}" != 1 ]; then
  old=$(cat "$cache/stamp")
  if [ "${old#* }" = "$patch_sum" ] && have_result "$old"; then
    log "using $cache ($(cut -d' ' -f1 <<<"$old"))"
    echo "$cache"
    exit 0
  fi
fi

log "apt-get update (deb-src entries of $sources, private state in $apt_dir)"
apt-get "${apt_opts[@]}" update -qq
version=$(apt-cache "${apt_opts[@]}" showsrc qemu | sed -nE 's/^Version: //p' | sort -V | tail -n1)
[ -n "$version" ] || { log "no qemu source package in those archives"; exit 1; }
stamp="$version $patch_sum"
if have_result "$stamp"; then
  log "using $cache (qemu $version)"
  echo "$cache"
  exit 0
fi

# --- build tools ---------------------------------------------------------------------
# From the package's Build-Depends, what configure needs for a linux-user
# target with plugins. glib (and its gmodule, which loads plugins) comes
# below.
tools=(build-essential dpkg-dev ninja-build meson pkg-config python3 python3-venv zlib1g-dev)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    log "needs ${missing[*]}: run as root, or install them"; exit 1
  fi
  sim=$(apt-get install -s --no-install-recommends "${missing[@]}" 2>&1) || { echo "$sim" >&2; exit 1; }
  if grep -qE '^(Remv |Inst [^ ]+ \[)' <<<"$sim"; then
    log "installing ${missing[*]} would remove or upgrade installed packages; refusing. Dry run:"
    grep -E '^(Inst|Remv)' <<<"$sim" >&2
    exit 1
  fi
  log "apt-get install ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# glib's headers: from the host when its -dev package is there, else from
# libglib2.0-dev and libpcre2-dev unpacked into the cache. Installing them
# would pull a newer point release of the installed glib and util-linux
# libraries; the unpacked headers of the same upstream release build
# against the installed libglib-2.0.so.0 and libgmodule-2.0.so.0.
if pkg-config --exists glib-2.0 gmodule-2.0; then
  glib_env=()
else
  dev=$cache/glib-dev
  if [ ! -f "$dev/.done" ]; then
    rm -rf "$dev" && mkdir -p "$dev/debs"
    log "apt-get download libglib2.0-dev libpcre2-dev (unpacked into $dev)"
    (cd "$dev/debs" && apt-get download -qq libglib2.0-dev libpcre2-dev >/dev/null)
    for deb in "$dev"/debs/*.deb; do dpkg-deb -x "$deb" "$dev/root"; done
    multiarch=$(gcc -print-multiarch)
    libdir=$dev/root/usr/lib/$multiarch
    # The development links point at the host's libraries.
    for l in "$libdir"/*.so; do
      target=$(readlink "$l")
      [ -e "/usr/lib/$multiarch/$target" ] && ln -sfn "/usr/lib/$multiarch/$target" "$l"
    done
    sed -i "s|^prefix=/usr|prefix=$dev/root/usr|" "$libdir"/pkgconfig/*.pc
    touch "$dev/.done"
  fi
  multiarch=$(gcc -print-multiarch)
  glib_env=(PKG_CONFIG_PATH="$dev/root/usr/lib/$multiarch/pkgconfig")
fi

# --- source ------------------------------------------------------------------------------
src_root=$cache/src
rm -rf "$src_root" "$cache/build"
mkdir -p "$src_root"
log "apt-get source qemu=$version"
(cd "$src_root" && apt-get "${apt_opts[@]}" source -qq "qemu=$version" >/dev/null)
src=$(find "$src_root" -mindepth 1 -maxdepth 1 -type d -name 'qemu-*' | head -n1)
[ -n "$src" ] || { log "apt-get source left no qemu folder in $src_root"; exit 1; }
log "applying $(basename "$patch")"
patch -d "$src" -p1 --forward --quiet <"$patch"

# --- build -------------------------------------------------------------------------------
mkdir -p "$cache/build"
log "configure and build (a few minutes)"
(cd "$cache/build" &&
 env "${glib_env[@]}" "$src/configure" --target-list=aarch64-linux-user --enable-plugins \
   --disable-system --disable-tools --disable-docs --disable-werror \
   --disable-capstone --disable-slirp >"$cache/configure.log" 2>&1 ||
   { tail -n 40 "$cache/configure.log" >&2; exit 1; }
 ninja -j"$jobs" qemu-aarch64 tests/plugin/libinsn.so >"$cache/build.log" 2>&1 ||
   { tail -n 40 "$cache/build.log" >&2; exit 1; })

mkdir -p "$cache/bin" "$cache/lib"
cp "$cache/build/qemu-aarch64" "$cache/bin/qemu-aarch64"
cp "$cache/build/tests/plugin/libinsn.so" "$cache/lib/libinsn.so"
echo "$stamp" >"$cache/stamp"
log "ready: $cache (qemu $version, $("$cache/bin/qemu-aarch64" --version | head -n1))"
echo "$cache"
