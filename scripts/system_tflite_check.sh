#!/usr/bin/env bash
# Builds the project against an installed TensorFlow Lite and runs its
# tests: the bundled runtime is installed as if it were one (its headers and
# lib/libtensorflowlite.so in a temporary prefix), the project is configured
# with -DZVE_FACE_TFLITE=SYSTEM against that prefix, every target is built
# and ctest runs.
#   scripts/system_tflite_check.sh [BUILD_DIR]   (default build-system)
# ZVE_JOBS: parallel build and test jobs (default: every core).
# ZVE_SYSTEM_CTEST_ARGS: more ctest arguments, split on spaces (CI leaves out
# the host program's backend-independent tests this way).
# The network tests use ZVE_NETWORKS_DIR (default build/networks), as
# scripts/test.sh leaves it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build-system}"
jobs="${ZVE_JOBS:-$(nproc)}"
# The prefix lies outside the source tree: CMake refuses to export an
# include folder inside it, as an installed TensorFlow Lite never is.
prefix=$(mktemp -d /tmp/zve-face-tflite.XXXXXX)
trap 'rm -rf "$prefix"' EXIT

cmake -S "$root/cmake/system_tflite" -B "$build/tflite" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$build/tflite" -j"$jobs"
cmake --install "$build/tflite" >/dev/null
ls "$prefix/lib/libtensorflowlite.so" "$prefix/include/tensorflow/lite/interpreter.h" >/dev/null

cmake -S "$root" -B "$build/project" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZVE_FACE_TFLITE=SYSTEM \
  -DCMAKE_PREFIX_PATH="$prefix" -DTFLITE_INCLUDE_DIR="$prefix/include" \
  -DTFLITE_LIBRARY="$prefix/lib/libtensorflowlite.so" -DCMAKE_BUILD_RPATH="$prefix/lib" | grep -E 'TensorFlow Lite|Left out' || true
cmake --build "$build/project" -j"$jobs"
# The project must use the installed library, not a bundled build.
if ldd "$build/project/src/libzve_face.so" | grep -q zve_tflite; then
  echo "system_tflite_check: libzve_face.so links the bundled runtime" >&2
  exit 1
fi
ldd "$build/project/src/libzve_face.so" | grep -q "$prefix/lib/libtensorflowlite.so"

export ZVE_ASSETS_DIR="${ZVE_ASSETS_DIR:-$root/assets/expo}"
export ZVE_PHOTOS_DIR="${ZVE_PHOTOS_DIR:-$root/assets/photos}"
export ZVE_NETWORKS_DIR="${ZVE_NETWORKS_DIR:-$root/build/networks}"
# The install test builds its host example out of tree with make: like any
# host of a TensorFlow Lite outside the loader's default folders, it is told
# where the library is.
export LDFLAGS="-Wl,-rpath,$prefix/lib${LDFLAGS:+ $LDFLAGS}"
# shellcheck disable=SC2086
ctest --test-dir "$build/project" --output-on-failure -j"$jobs" ${ZVE_SYSTEM_CTEST_ARGS:-}

# The same boxes and landmarks as the bundled build (ZVE_BUNDLED_BUILD,
# default build/) on every test photograph, when the networks are in place.
bundled="${ZVE_BUNDLED_BUILD:-$root/build}"
if [ -x "$bundled/bin/zve-face" ] && [ -f /home/ubuntu/models/p1_det1.zve ] &&
   [ -d "$ZVE_PHOTOS_DIR/clmtrackr" ]; then
  out="$build/compare"
  rm -rf "$out" && mkdir -p "$out"
  photos=("$ZVE_PHOTOS_DIR"/face-api/*.jpg "$ZVE_PHOTOS_DIR"/clmtrackr/*.jpg)
  # Pictures without a face make zve-face exit 1; the messages are compared
  # with the rest.
  for which in bundled system; do
    exe="$bundled/bin/zve-face"
    [ $which = system ] && exe="$build/project/bin/zve-face"
    (cd "$out" && "$exe" detect --out $which "${photos[@]}" >"$which.txt" 2>&1) || true
    sed "s#$which/#OUT/#g" "$out/$which.txt" >"$out/$which/messages.txt"
  done
  if ! diff -r -x '*.png' "$out/bundled" "$out/system"; then
    echo "system_tflite_check: detections differ from the bundled build" >&2
    exit 1
  fi
  echo "system_tflite_check: ${#photos[@]} photographs, the same detections as $bundled"
fi
