#!/usr/bin/env bash
# clang-tidy (.clang-tidy) on every source file of the tree, from a
# configured build folder (default build-tidy) that holds nothing built but
# the generated schema header the runtime includes. Prints each finding once;
# exit status 1 when there is any.
#   .ci/tidy.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-tidy}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
cmake --build "$build" --target zve_tflite_schema >/dev/null
rc=0
run-clang-tidy -p "$build" -j"$(nproc)" -quiet "$root/(src|host|app|runtime|tools|tests|bench|fuzz|examples)/" \
  >"$build/clang-tidy.log" 2>&1 || rc=$?
# The findings alone, without the command lines run-clang-tidy prints.
findings=$(sed -E 's/\x1b\[[0-9;]*m//g' "$build/clang-tidy.log" | grep -E ': (warning|error):' | sort -u || true)
if [ -n "$findings" ]; then
  echo "$findings"
  echo "clang-tidy: $(echo "$findings" | wc -l) findings (log: $build/clang-tidy.log)" >&2
  exit 1
fi
[ $rc -eq 0 ] || { echo "clang-tidy: run-clang-tidy failed, see $build/clang-tidy.log" >&2; exit 1; }
echo "clang-tidy: no findings"
