#!/usr/bin/env bash
# Runs every Google Benchmark program on one thread and keeps the reports.
#   scripts/bench.sh [BUILD_DIR]
# Needs a build (scripts/build.sh), the fetched assets and the network files
# (scripts/make_networks.sh BUILD_DIR/networks). Reports go to
# BUILD_DIR/bench-results/<program>.txt (console) and .json.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
out=$build/bench-results
mkdir -p "$out"

export ZVE_ASSETS_DIR="${ZVE_ASSETS_DIR:-$root/assets/expo}"
export ZVE_PHOTOS_DIR="${ZVE_PHOTOS_DIR:-$root/assets/photos}"
export ZVE_NETWORKS_DIR="${ZVE_NETWORKS_DIR:-$build/networks}"

for program in runtime/bench_runtime_kernels runtime/bench_runtime_networks \
               library/bench_library cascade/bench_cascade; do
  name=$(basename "$program")
  echo "=== $name"
  "$build/bench/$program" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_out="$out/$name.json" --benchmark_out_format=json | tee "$out/$name.txt"
done
echo "Reports in $out"
