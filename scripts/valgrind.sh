#!/usr/bin/env bash
# Memory checks on an end-to-end run (tests/soak/soak.cpp) built into
# build-soak:
#   1. peak resident size natively after 10, 100 and 1000 frames (with an
#      enrolment every 50 frames); fails if 1000 frames peak more than 8 MB
#      above 100 frames;
#   2. valgrind memcheck over VALGRIND_FRAMES frames (default 20, about 15
#      minutes here) with an enrolment every 2: fails on any memory error or definitely,
#      indirectly or possibly lost block, and lists the blocks still
#      reachable at exit with a library function in their stack: by design
#      the two fully connected parameter buffers (131072 and 512 bytes) and
#      the embedding model's holder, besides process-wide singletons of
#      OpenCV, XNNPACK's CPU detection and the runtime's error reporter.
#   scripts/valgrind.sh [BUILD_DIR]
# Networks as in scripts/sanitize.sh (ZVE_NETWORKS_DIR, build/networks or
# build-nets/networks); photographs from ZVE_PHOTOS_DIR (assets/photos).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build-soak}"
frames="${VALGRIND_FRAMES:-20}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZVE_FACE_BUILD_BENCHMARKS=OFF -DZVE_FACE_BUILD_TOOLS=OFF -DZVE_FACE_BUILD_HOST=OFF -DZVE_FACE_BUILD_APP=OFF -DZVE_FACE_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target zve_face_soak
soak="$build/tests/soak/zve_face_soak"

networks="${ZVE_NETWORKS_DIR:-}"
if [ -z "$networks" ]; then
  for d in "$root/build/networks" "$root/build-nets/networks"; do
    if [ -f "$d/ruvo/LightenedCNN_deploy_O1.zve" ]; then networks="$d"; break; fi
  done
fi
[ -n "$networks" ] || { echo "valgrind.sh: no network files; run scripts/make_networks.sh" >&2; exit 1; }
photos="${ZVE_PHOTOS_DIR:-$root/assets/photos}"
mkdir -p "$build/logs"

echo "valgrind.sh: peak resident size over 1000 frames"
"$soak" "$networks" "$photos" 1000 50 2>&1 >/dev/null | tee "$build/logs/rss.log"
rss() { grep "frames $1:" "$build/logs/rss.log" | sed 's/.*peak RSS \([0-9]*\) kB/\1/'; }
r100=$(rss 100)
r1000=$(rss 1000)
if [ $((r1000 - r100)) -gt 8192 ]; then
  echo "valgrind.sh: peak resident size grew from ${r100} kB (100 frames) to ${r1000} kB (1000 frames)" >&2
  exit 1
fi

echo "valgrind.sh: memcheck over $frames frames"
log="$build/logs/memcheck.log"
status=0
# libjpeg-turbo's SIMD decoder writes pixels in ways memcheck cannot follow
# (reported later as uninitialised where the frame is read): the photographs
# are decoded without it.
JSIMD_FORCENONE=1 valgrind --tool=memcheck --leak-check=full --show-leak-kinds=all \
  --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=99 \
  --suppressions="$root/tests/soak/valgrind.supp" --num-callers=30 --log-file="$log" \
  "$soak" "$networks" "$photos" "$frames" 2 >/dev/null 2>"$build/logs/memcheck.out" || status=$?
cat "$build/logs/memcheck.out"
grep -E "ERROR SUMMARY|definitely lost:|indirectly lost:|possibly lost:|still reachable:" "$log" | sed 's/^==[0-9]*== //'
echo "valgrind.sh: blocks still reachable at exit that the library allocated:"
awk '/still reachable in loss record/ {rec=$0; keep=0} /lightencnn_ZVE_init|mtcnn_zve.cpp|lightened_zve.cpp|svmFace.cpp/ {if (rec != "") {print rec; rec=""}}' "$log" | sed 's/^==[0-9]*== //'
if [ $status -ne 0 ]; then
  echo "valgrind.sh: memcheck found errors (status $status), see $log" >&2
  exit 1
fi
echo "valgrind.sh: no memory errors, nothing lost"
