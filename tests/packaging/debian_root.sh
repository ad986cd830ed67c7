# shellcheck shell=bash
# Bare Debian 12 roots for the package tests. Sourced, not run.
#
#   debian_root_sources        the configured apt sources of Debian 12, one
#                              "deb URI SUITE COMPONENTS..." line each
#   debian_root_base           prints the cached base tarball, making it
#                              with debootstrap first when it is missing
#   debian_root_unpack DIR     a fresh root in DIR from that tarball, with the
#                              machine's Debian 12 sources, its name server
#                              and no service starts (policy-rc.d)
#   debian_root_mount DIR      /proc, /dev and the shared apt caches mounted
#                              into DIR; call inside a private mount namespace
#                              (unshare --mount), so that they vanish with it
#
# The base root is debootstrap's minbase variant (the packages of priority
# required, and apt) of bookworm from the first configured Debian 12 source.
# It is made once and kept, with apt's downloaded packages and lists, in
# ZVE_CI_CACHE (default /var/cache/zve-face-ci); delete the tarball there to
# make it again.
#
# Environment: ZVE_CI_CACHE, ZVE_DEBOOTSTRAP_LIMIT (seconds for debootstrap,
# default 900).

ZVE_CI_CACHE=${ZVE_CI_CACHE:-/var/cache/zve-face-ci}
debian_root_suite=bookworm

# One line per configured source of bookworm, bookworm-updates and
# bookworm-security, from sources.list, *.list and deb822 *.sources files.
debian_root_sources() {
  local f
  {
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      awk '$1 == "deb" {
             i = 2
             if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
             line = "deb " $i " " $(i + 1)
             for (j = i + 2; j <= NF && $j !~ /^#/; j++) line = line " " $j
             print line
           }' "$f"
    done
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      awk 'function flush(   u, s, nu, ns, a, b) {
             if (types ~ /(^| )deb( |$)/ && enabled != "no") {
               nu = split(uris, a, " "); ns = split(suites, b, " ")
               for (u = 1; u <= nu; u++) for (s = 1; s <= ns; s++)
                 print "deb " a[u] " " b[s] " " comps
             }
             types = uris = suites = comps = enabled = ""
           }
           /^#/ { next }
           /^[ \t]*$/ { flush(); next }
           /^[A-Za-z-]+:/ {
             key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, "")
             if (key == "types") types = $0
             else if (key == "uris") uris = $0
             else if (key == "suites") suites = $0
             else if (key == "components") comps = $0
             else if (key == "enabled") enabled = tolower($0)
           }
           END { flush() }' "$f"
    done
  } | awk -v s="$debian_root_suite" '$3 == s || $3 == s "-updates" || $3 == s "-security"' | awk '!seen[$0]++'
}

debian_root_base() {
  local arch tarball mirror work rc=0
  arch=$(dpkg --print-architecture)
  tarball=$ZVE_CI_CACHE/debian-$debian_root_suite-minbase-$arch.tar
  if [ -s "$tarball" ]; then
    echo "$tarball"
    return 0
  fi
  mirror=$(debian_root_sources | awk -v s="$debian_root_suite" '$3 == s { print $2; exit }')
  if [ -z "$mirror" ]; then
    echo "debian_root: no apt source of $debian_root_suite is configured in /etc/apt" >&2
    return 1
  fi
  mkdir -p "$ZVE_CI_CACHE"
  work=$(mktemp -d "$ZVE_CI_CACHE/debootstrap.XXXXXX")
  echo "debian_root: debootstrap --variant=minbase $debian_root_suite from $mirror" >&2
  timeout "${ZVE_DEBOOTSTRAP_LIMIT:-900}" \
    debootstrap --variant=minbase --arch="$arch" "$debian_root_suite" "$work/root" "$mirror" \
    >"$work/debootstrap.log" 2>&1 || rc=$?
  if [ $rc -ne 0 ]; then
    tail -n 20 "$work/debootstrap.log" >&2
    echo "debian_root: debootstrap failed (status $rc; 124: over ${ZVE_DEBOOTSTRAP_LIMIT:-900} s)" >&2
    rm -rf --one-file-system "$work"
    return 1
  fi
  # The downloaded packages are not part of the root.
  rm -f "$work"/root/var/cache/apt/archives/*.deb
  tar -C "$work/root" -cf "$tarball.part" . && mv "$tarball.part" "$tarball"
  rm -rf --one-file-system "$work"
  echo "$tarball"
}

debian_root_unpack() {
  local dir=$1 tarball
  tarball=$(debian_root_base) || return 1
  mkdir -p "$dir"
  tar -C "$dir" -xf "$tarball"
  debian_root_sources >"$dir/etc/apt/sources.list"
  rm -f "$dir"/etc/apt/sources.list.d/*
  cp -L /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
  # Nothing starts services inside the root.
  printf '#!/bin/sh\nexit 101\n' >"$dir/usr/sbin/policy-rc.d"
  chmod 0755 "$dir/usr/sbin/policy-rc.d"
  # Keep what apt downloads: the shared cache is mounted over this folder.
  rm -f "$dir/etc/apt/apt.conf.d/docker-clean"
  printf 'Binary::apt::APT::Keep-Downloaded-Packages "true";\n' >"$dir/etc/apt/apt.conf.d/10keep-downloads"
}

debian_root_mount() {
  local dir=$1 arch
  arch=$(dpkg --print-architecture)
  mount -t proc proc "$dir/proc"
  mount --rbind /dev "$dir/dev"
  mkdir -p "$ZVE_CI_CACHE/apt-archives-$arch/partial" "$ZVE_CI_CACHE/apt-lists-$arch/partial"
  mount --bind "$ZVE_CI_CACHE/apt-archives-$arch" "$dir/var/cache/apt/archives"
  mount --bind "$ZVE_CI_CACHE/apt-lists-$arch" "$dir/var/lib/apt/lists"
}
