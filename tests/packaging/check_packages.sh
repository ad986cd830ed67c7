#!/usr/bin/env bash
# Checks a folder of packages made by scripts/package.sh without installing
# them: the set of packages, their architecture and version, what each one
# holds, the binaries' machine and sonames, and the dependencies.
#
#   tests/packaging/check_packages.sh DIR [NATIVE_DIR]
#
# DIR is one architecture's folder (build-packages/amd64 or .../arm64).
# For the native architecture every library a binary needs must belong to
# libzve-face1 or to a package its Depends names (asked of this machine's
# dpkg). For a foreign one, NATIVE_DIR is the native folder: the file lists
# must be the same (with the other multiarch folder), the Depends fields
# equal, and every binary must need the same libraries as its native twin,
# which is what makes the copied Depends right.
set -euo pipefail
dir=$(cd "${1:?DIR, a folder of packages}" && pwd)
native_dir=${2:+$(cd "$2" && pwd)}
src=$(cd "$(dirname "$0")/../.." && pwd)

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

deb_of() { ls "$1"/"$2"_*.deb 2>/dev/null | head -n1; }
field() { dpkg-deb -f "$1" "$2"; }
files_of() { dpkg-deb --fsys-tarfile "$1" | tar -t | sed 's|^\./|/|' | grep -v '/$' | sort; }
machine_of() { readelf -h "$1" | sed -n 's/^ *Machine: *//p'; }
# The libraries an ELF file needs, but for the dynamic loader, which one
# architecture names (x86-64's thread-local variables take its
# __tls_get_addr) and another does not.
needed_of() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -v '^ld-linux' | sort; }

# --- the set ------------------------------------------------------------------
arch=$(field "$(deb_of "$dir" zve-face)" Architecture 2>/dev/null) || { echo "FAIL: no zve-face package in $dir" >&2; exit 1; }
case "$arch" in
  amd64) triplet=x86_64-linux-gnu; machine="Advanced Micro Devices X86-64"; ldconfig_tag=x86-64 ;;
  arm64) triplet=aarch64-linux-gnu; machine=AArch64; ldconfig_tag=AArch64 ;;
  *) echo "FAIL: unexpected architecture $arch" >&2; exit 1 ;;
esac
echo "== $dir: $arch"
declare -A want=([libzve-face1]=$arch [libzve-face-dev]=$arch [zve-face]=$arch
                 [zve-face-networks]=all [zve-face-service]=all)
version=""
for f in "$dir"/*.deb; do
  p=$(field "$f" Package)
  [ -n "${want[$p]:-}" ] || fail "$(basename "$f"): unexpected package $p"
done
for p in "${!want[@]}"; do
  f=$(deb_of "$dir" "$p")
  if [ -z "$f" ]; then fail "$p is missing"; continue; fi
  a=$(field "$f" Architecture); v=$(field "$f" Version)
  [ "$a" = "${want[$p]}" ] || fail "$p: Architecture $a, expected ${want[$p]}"
  [ -z "$version" ] && version=$v
  [ "$v" = "$version" ] || fail "$p: Version $v, the others $version"
  [ -n "$(field "$f" Maintainer)" ] || fail "$p: no Maintainer"
  [ "$(basename "$f")" = "${p}_${v}_${a}.deb" ] || fail "$(basename "$f"): not named ${p}_${v}_${a}.deb"
  mkdir -p "$work/$p" && dpkg-deb -x "$f" "$work/$p"
done
[ $failures -eq 0 ] || { echo "$failures failures" >&2; exit 1; }
libdir=/usr/lib/$triplet

# --- what each package holds -------------------------------------------------
lib=$(deb_of "$dir" libzve-face1)
while read -r f; do
  case "$f" in
    $libdir/lib*.so.[0-9]*) ;;
    *) fail "libzve-face1 holds $f (only versioned shared libraries belong there)" ;;
  esac
done < <(files_of "$lib")
sonames=()
for f in "$work"/libzve-face1$libdir/lib*.so.*; do
  [ -L "$f" ] && continue
  so=$(readelf -d "$f" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [[ $so =~ \.so\.[0-9]+$ ]] || fail "$(basename "$f"): soname '$so' carries no version"
  [ "$(readlink "$(dirname "$f")/$so")" = "$(basename "$f")" ] || fail "$so does not link to $(basename "$f")"
  [ "$(machine_of "$f")" = "$machine" ] || fail "$(basename "$f") is built for $(machine_of "$f")"
  name=${so%%.so.*}; major=${so##*.so.}
  grep -qx "$name $major libzve-face1 (>= $version)" <<<"$(dpkg-deb -I "$lib" shlibs)" ||
    fail "shlibs of libzve-face1 lacks $name $major"
  sonames+=("$so")
done
[ ${#sonames[@]} -ge 2 ] || fail "libzve-face1 holds ${#sonames[@]} libraries (libzve_face and the runtime expected)"

dev=$(deb_of "$dir" libzve-face-dev)
for f in /usr/include/zve_face/mtcnn_zve.h /usr/include/zve_face/lightened_zve.h /usr/include/zve_face/svmFace.h \
         /usr/include/zve_face/tensorflow/lite/interpreter.h $libdir/cmake/zve_face/zve_faceConfig.cmake \
         $libdir/cmake/zve_face/zve_faceTargets.cmake $libdir/pkgconfig/zve_face.pc; do
  grep -qxF "$f" <<<"$(files_of "$dev")" || fail "libzve-face-dev lacks $f"
done
for so in "${sonames[@]}"; do
  link=$work/libzve-face-dev$libdir/${so%.so.*}.so
  [ "$(readlink "$link" 2>/dev/null)" = "$so" ] || fail "libzve-face-dev: ${so%.so.*}.so does not link to $so"
done
while read -r f; do
  # shellcheck disable=SC2254  # $libdir holds no pattern characters; lib*.so is one
  case "$f" in
    /usr/include/zve_face/*|$libdir/cmake/zve_face/*|$libdir/pkgconfig/zve_face.pc|$libdir/lib*.so) ;;
    *) fail "libzve-face-dev holds $f" ;;
  esac
done < <(files_of "$dev")
# Installed text may not point at the machine the packages were built on.
if leaks=$(grep -rlE -e "$src" -e "/opt/zve-face-arm64" -e "/tmp/" "$work/libzve-face-dev"); then
  fail "libzve-face-dev refers to build paths: $leaks"
fi

prog=$work/zve-face/usr/bin/zve-face
[ "$(machine_of "$prog")" = "$machine" ] || fail "zve-face is built for $(machine_of "$prog")"
[ -x "$work/zve-face/usr/bin/zve-face-setup" ] || fail "zve-face lacks zve-face-setup"
for f in "$prog" "$work"/libzve-face1$libdir/lib*.so.*.*; do
  if grep -qE '\((RPATH|RUNPATH)\)' <<<"$(readelf -d "$f")"; then fail "$(basename "$f") carries a run path"; fi
done

nets=$(files_of "$(deb_of "$dir" zve-face-networks)")
for n in p1_det1 p2_det1 p3_det1 p4_det1 p5_det1 r_det2 o_det3; do
  grep -qx "/home/ubuntu/models/$n.zve" <<<"$nets" || fail "zve-face-networks lacks /home/ubuntu/models/$n.zve"
done
for n in LightenedCNN_deploy_O1.zve fc_weight.bin fc_bias.bin; do
  grep -qx "/usr/share/zve-face/ruvo/$n" <<<"$nets" || fail "zve-face-networks lacks /usr/share/zve-face/ruvo/$n"
done
[ "$(wc -l <<<"$nets")" -eq 10 ] || fail "zve-face-networks holds $(wc -l <<<"$nets") files, expected 10"
# 128 x 256 weights and 128 biases, float32.
[ "$(stat -c %s "$work/zve-face-networks/usr/share/zve-face/ruvo/fc_weight.bin")" -eq $((128 * 256 * 4)) ] ||
  fail "fc_weight.bin is not 128 x 256 floats"
[ "$(stat -c %s "$work/zve-face-networks/usr/share/zve-face/ruvo/fc_bias.bin")" -eq $((128 * 4)) ] ||
  fail "fc_bias.bin is not 128 floats"

svc=$(deb_of "$dir" zve-face-service)
grep -qx /etc/zve-face/serve.conf <<<"$(dpkg-deb -I "$svc" conffiles)" || fail "serve.conf is not a conffile"
for s in postinst prerm postrm; do
  dpkg-deb -I "$svc" "$s" >"$work/$s" 2>/dev/null || { fail "zve-face-service has no $s"; continue; }
  sh -n "$work/$s" || fail "zve-face-service $s is not valid sh"
done
if command -v systemd-analyze >/dev/null 2>&1; then
  # The unit's own checks; a missing ExecStart program is expected here, as
  # the package is not installed.
  out=$(systemd-analyze verify "$work/zve-face-service/usr/lib/systemd/system/zve-face.service" 2>&1 |
        grep -v 'is not executable: No such file or directory' || true)
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
fi

# --- dependencies --------------------------------------------------------------
depends_of() { field "$(deb_of "$1" "$2")" Depends | tr ',' '\n' | sed 's/^ *//; s/ *(.*//' | sort -u; }
for need in libc6 libstdc++6 libopencv-core406 libopencv-imgproc406 libsvm3 libxnnpack0; do
  grep -qx "$need" <<<"$(depends_of "$dir" libzve-face1)" || fail "libzve-face1 does not depend on $need"
done
for need in libzve-face1 zve-face-networks libopencv-imgcodecs406; do
  grep -qx "$need" <<<"$(depends_of "$dir" zve-face)" || fail "zve-face does not depend on $need"
done
grep -qx libzve-face1 <<<"$(depends_of "$dir" libzve-face-dev)" || fail "libzve-face-dev does not depend on libzve-face1"
grep -qx zve-face <<<"$(depends_of "$dir" zve-face-service)" || fail "zve-face-service does not depend on zve-face"

elfs() { find "$work/$1" -type f \( -name '*.so.*' -o -path '*/usr/bin/*' \) -exec sh -c 'readelf -h "$1" >/dev/null 2>&1' _ {} \; -print; }
if [ -z "$native_dir" ]; then
  # Every library a binary needs: ours, or in a package its Depends names.
  for p in libzve-face1 zve-face; do
    deps=$(depends_of "$dir" "$p")
    while read -r elf; do
      while read -r so; do
        grep -qxF "$so" <<<"$(printf '%s\n' "${sonames[@]}")" && continue
        path=$(ldconfig -p | awk -v so="$so" -v tag="$ldconfig_tag" \
                 '$1 == so && index($0, tag) && !found { print $NF; found = 1 }')
        # dpkg knows a file by the path its package gave (/lib or /usr/lib).
        owner=""
        for candidate in "$path" "$(realpath "$path" 2>/dev/null)" "/usr$path" "${path#/usr}"; do
          owner=$(dpkg -S "$candidate" 2>/dev/null | head -n1 | cut -d: -f1) || true
          [ -n "$owner" ] && break
        done
        [ -n "$owner" ] || { fail "$(basename "$elf") needs $so, which no installed package provides"; continue; }
        grep -qx "$owner" <<<"$deps" || fail "$(basename "$elf") needs $so of $owner, which $p does not depend on"
      done < <(needed_of "$elf")
    done < <(elfs "$p")
  done
else
  echo "== against the native packages in $native_dir"
  native_arch=$(field "$(deb_of "$native_dir" zve-face)" Architecture)
  native_triplet=$(dpkg-architecture -a"$native_arch" -qDEB_HOST_MULTIARCH)
  for p in libzve-face1 libzve-face-dev zve-face; do
    nf=$(deb_of "$native_dir" "$p")
    diff <(files_of "$(deb_of "$dir" "$p")") <(files_of "$nf" | sed "s|/$native_triplet/|/$triplet/|g") >"$work/diff" ||
      fail "$p: files differ from the native package: $(cat "$work/diff")"
    [ "$(field "$(deb_of "$dir" "$p")" Depends)" = "$(field "$nf" Depends)" ] ||
      fail "$p: Depends differs from the native package"
    mkdir -p "$work/native-$p" && dpkg-deb -x "$nf" "$work/native-$p"
    while read -r elf; do
      rel=${elf#"$work/$p"}
      twin=$work/native-$p$(sed "s|/$triplet/|/$native_triplet/|" <<<"$rel")
      [ -f "$twin" ] || { fail "$rel has no native twin"; continue; }
      diff <(needed_of "$elf") <(needed_of "$twin") >"$work/diff" ||
        fail "$rel needs other libraries than its native twin: $(cat "$work/diff")"
    done < <(elfs "$p")
  done
  for p in zve-face-networks zve-face-service; do
    cmp -s "$(deb_of "$dir" "$p")" "$(deb_of "$native_dir" "$p")" || fail "$p differs from the native one"
  done
fi

if [ $failures -ne 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "packages in $dir: all checks passed"
