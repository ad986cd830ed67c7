#!/usr/bin/env bash
# Instructions the arm64 build executes per Invoke of every network, per
# mtcnn_run frame and per embedding, counted under QEMU with its
# instruction-counting plugin, for -cpu cortex-a53, cortex-a72 and
# cortex-a76, on the runtime's default fast paths and with every CONV_2D on
# XNNPACK (the engine switch the x86 benchmarks use).
#
#   bench/aarch64/count.sh [BUILD_DIR]        # as root; default build-aarch64
#
# Steps: bench/aarch64/qemu_plugins.sh (builds the emulator once, then
# reuses it), scripts/cross_setup.sh (skipped with ZVE_CROSS_SETUP=0), the
# cross build of bench_aarch64_workload, the network files
# (scripts/make_networks.sh when they are missing), then the counts.
#
# Each figure is (count at 3 repeats - count at 1 repeat) / 2, divided by
# the frames or faces one repeat holds: start-up, loading and weight packing
# cancel out. "load" is the same for building the interpreter and
# allocating its tensors (which packs the weights). Counts are of guest
# instructions, a proxy for time: compare figures of the same -cpu only.
#
# Results: BUILD_DIR/bench-aarch64/counts.tsv (cpu, workload, engine,
# instructions per unit) and a Markdown table on standard output.
#
# Environment:
#   ZVE_COUNT_CPUS      the -cpu models (default "cortex-a53 cortex-a72 cortex-a76")
#   ZVE_COUNT_JOBS      emulator runs at once (default 4)
#   ZVE_COUNT_ONLY      a grep -E pattern on workload names to run only some
#   ZVE_AARCH64_DEPS    the arm64 tree (as for scripts/cross_setup.sh)
#   ZVE_PHOTOS_DIR, ZVE_NETWORKS_DIR   as for scripts/cross_test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-aarch64}
out=$build/bench-aarch64
cpus=${ZVE_COUNT_CPUS:-cortex-a53 cortex-a72 cortex-a76}
jobs=${ZVE_COUNT_JOBS:-4}
tree=${ZVE_AARCH64_DEPS:-/opt/zve-face-arm64}
log() { echo "count: $*" >&2; }

qemu_dir=$(bash "$root/bench/aarch64/qemu_plugins.sh")
[ "${ZVE_CROSS_SETUP:-1}" = 0 ] || bash "$root/scripts/cross_setup.sh" >&2

toolchain=$root/cmake/aarch64-linux-gnu.cmake
if [ -f "$build/CMakeCache.txt" ] && [ "$toolchain" -nt "$build/CMakeCache.txt" ]; then
  rm -f "$build/CMakeCache.txt"
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" >/dev/null
cmake --build "$build" -j"${ZVE_CROSS_JOBS:-8}" --target bench_aarch64_workload >&2
workload=$build/bench/aarch64/bench_aarch64_workload

: "${ZVE_PHOTOS_DIR:=$root/assets/photos}"
if [ -z "${ZVE_NETWORKS_DIR:-}" ]; then
  ZVE_NETWORKS_DIR=$root/build/networks
  [ -d "$ZVE_NETWORKS_DIR/ruvo" ] || ZVE_NETWORKS_DIR=$root/build-nets/networks
fi
models=/home/ubuntu/models
if [ ! -f "$ZVE_NETWORKS_DIR/ruvo/LightenedCNN_deploy_O1.zve" ] || [ ! -f "$models/p1_det1.zve" ]; then
  log "network files missing: scripts/make_networks.sh $ZVE_NETWORKS_DIR"
  bash "$root/scripts/make_networks.sh" "$ZVE_NETWORKS_DIR" >&2
fi
export ZVE_PHOTOS_DIR ZVE_NETWORKS_DIR

# workload name, then the program's arguments before REPEATS.
workloads=()
for n in p1_det1 p2_det1 p3_det1 p4_det1 p5_det1 r_det2 o_det3; do
  workloads+=("$n|invoke $models/$n.zve")
done
workloads+=("LightenedCNN|invoke $ZVE_NETWORKS_DIR/ruvo/LightenedCNN_deploy_O1.zve"
            "LightenedCNN_load|load $ZVE_NETWORKS_DIR/ruvo/LightenedCNN_deploy_O1.zve"
            "mtcnn_run_frame|frames"
            "detector_frame|detector"
            "embedding|embedding")
if [ -n "${ZVE_COUNT_ONLY:-}" ]; then
  kept=()
  for w in "${workloads[@]}"; do grep -qE "$ZVE_COUNT_ONLY" <<<"${w%%|*}" && kept+=("$w"); done
  workloads=("${kept[@]}")
fi

rm -rf "$out/runs" && mkdir -p "$out/runs"
# One emulator run: cpu workload-name engine repeats -> runs/<...>.count
# holding "units instructions".
run_one() {
  local cpu=$1 name=$2 engine=$3 repeats=$4 args=$5
  local base=$out/runs/$cpu.$name.$engine.$repeats
  # shellcheck disable=SC2086
  if ! "$qemu_dir/bin/qemu-aarch64" -cpu "$cpu" -L "$tree" \
       -E "LD_LIBRARY_PATH=/lib/aarch64-linux-gnu:/usr/lib/aarch64-linux-gnu:/usr/lib:$build/runtime:$build/src" \
       -plugin "$qemu_dir/lib/libinsn.so,inline=on" -d plugin -D "$base.plugin" \
       "$workload" $args "$repeats" "$engine" >"$base.out" 2>"$base.err"; then
    echo "count: $cpu $name $engine x$repeats failed:" >&2
    cat "$base.err" >&2
    return 1
  fi
  local insns
  insns=$(sed -nE 's/^insns: ([0-9]+)$/\1/p' "$base.plugin")
  echo "$(head -n1 "$base.out") $insns" >"$base.count"
}
export -f run_one
export out qemu_dir tree build workload

tasks=$out/tasks
: >"$tasks"
for cpu in $cpus; do
  for w in "${workloads[@]}"; do
    for engine in fast xnnpack; do
      for repeats in 1 3; do
        printf '%s\t%s\t%s\t%s\t%s\n' "$cpu" "${w%%|*}" "$engine" "$repeats" "${w#*|}" >>"$tasks"
      done
    done
  done
done
log "$(wc -l <"$tasks") emulator runs, $jobs at a time, with $($qemu_dir/bin/qemu-aarch64 --version | head -n1)"
status=0
tr '\n' '\0' <"$tasks" |
  xargs -0 -P "$jobs" -I{} bash -c 'IFS=$'"'"'\t'"'"' read -r c n e r a <<<"$1"; run_one "$c" "$n" "$e" "$r" "$a"' _ {} ||
  status=$?

tsv=$out/counts.tsv
printf 'cpu\tworkload\tengine\tinstructions\n' >"$tsv"
for cpu in $cpus; do
  for w in "${workloads[@]}"; do
    name=${w%%|*}
    for engine in fast xnnpack; do
      one=$out/runs/$cpu.$name.$engine.1.count three=$out/runs/$cpu.$name.$engine.3.count
      [ -s "$one" ] && [ -s "$three" ] || continue
      read -r units c1 <"$one"
      read -r _ c3 <"$three"
      printf '%s\t%s\t%s\t%s\n' "$cpu" "$name" "$engine" "$(( (c3 - c1) / (2 * units) ))" >>"$tsv"
    done
  done
done

# Markdown: one row per workload, per cpu the two engines and their ratio.
awk -F'\t' -v cpus="$cpus" '
  NR == 1 { next }
  { v[$1 "|" $2 "|" $3] = $4; if (!($2 in seen)) { seen[$2] = 1; order[++n] = $2 } }
  function m(x) { return sprintf("%.2f M", x / 1e6) }
  END {
    nc = split(cpus, cs, " ")
    h = "| workload |"; sep = "|---|"
    for (i = 1; i <= nc; i++) { h = h " " cs[i] " fast | " cs[i] " XNNPACK conv | ratio |"; sep = sep "---|---|---|" }
    print h; print sep
    for (k = 1; k <= n; k++) {
      row = "| " order[k] " |"
      for (i = 1; i <= nc; i++) {
        f = v[cs[i] "|" order[k] "|fast"]; x = v[cs[i] "|" order[k] "|xnnpack"]
        row = row " " (f == "" ? "-" : m(f)) " | " (x == "" ? "-" : m(x)) " | " (f == "" || x == "" || x == 0 ? "-" : sprintf("%.2f", f / x)) " |"
      }
      print row
    }
  }' "$tsv"
log "counts in $tsv"
exit $status
