#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz and runs each for a given time.
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
# Default 60 s each, all targets, one after the other; set ZVE_FUZZ_PARALLEL=1
# to run them at the same time. The working corpora grow in
# build-fuzz/corpus/<target>/, seeded from fuzz/corpus/<target>/ (and, for
# the model loader, the made detection networks and packaged converter files
# when present). Crash inputs land in build-fuzz/artifacts/; the script
# fails if any target finds one.
# Targets run in libFuzzer's fork mode: a crash (sanitizer report, abort,
# exit) fails the run; timeouts and out-of-memory inputs are saved and
# counted but do not (a damaged model may ask for a valid but absurd amount
# of work, see the bad-input notes).
# Environment: ZVE_FUZZ_BUILD (build folder), ZVE_FUZZ_ARGS (libFuzzer
# options, default -fork=1; e.g. -fork=4), ZVE_NETWORKS_DIR (made
# networks, default /home/ubuntu/models), ZVE_ASSETS_DIR (converter files,
# default assets/expo).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZVE_FUZZ_BUILD:-$root/build-fuzz}"
seconds="${1:-60}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_model fuzz_read_emb_vecs fuzz_enrol fuzz_request)
networks="${ZVE_NETWORKS_DIR:-/home/ubuntu/models}"
assets="${ZVE_ASSETS_DIR:-$root/assets/expo}"

san="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g"
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S "$root" -B "$build" "${generator[@]}" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$san" -DCMAKE_CXX_FLAGS="$san" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DZVE_FACE_BUILD_FUZZERS=ON -DZVE_FACE_BUILD_TESTS=OFF -DZVE_FACE_BUILD_BENCHMARKS=OFF \
  -DZVE_FACE_BUILD_TOOLS=OFF -DZVE_FACE_BUILD_HOST=OFF -DZVE_FACE_BUILD_APP=OFF -DZVE_FACE_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" make_model_seeds

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p "$build/artifacts" "$build/logs"

prepare_corpus() {
  local target=$1 work="$build/corpus/$1"
  mkdir -p "$work"
  cp -n "$root/fuzz/corpus/$target/"* "$work/" 2>/dev/null || true
  if [ "$target" = fuzz_model ]; then
    "$build/fuzz/make_model_seeds" "$work"
    for f in "$networks"/p5_det1.zve "$assets"/pnet.tflite; do
      [ -f "$f" ] && cp -n "$f" "$work/"
    done
  fi
}

options() {
  case "$1" in
    # Arenas of several gigabytes that are never touched (such graphs are not
    # run) are fine; what is written counts against the RSS limit.
    fuzz_model) echo "-max_len=40000 -timeout=20 -rss_limit_mb=3072 -malloc_limit_mb=16384" ;;
    fuzz_read_emb_vecs) echo "-max_len=65536 -timeout=10" ;;
    fuzz_enrol) echo "-max_len=16384 -timeout=30" ;;
    fuzz_request) echo "-max_len=16384 -timeout=10" ;;
  esac
}

run() {
  local target=$1 rc=0
  prepare_corpus "$target"
  # shellcheck disable=SC2046
  "$build/fuzz/$target" "$build/corpus/$target" $(options "$target") \
    -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target-" ${ZVE_FUZZ_ARGS:--fork=1} >"$build/logs/$target.log" 2>&1 || rc=$?
  # 70 is libFuzzer's status for an input that ran past -timeout: saved in
  # the artifacts and counted, not a crash (see above).
  if [ $rc -eq 70 ]; then
    echo "fuzz.sh: $target: an input ran past its time limit (saved in $build/artifacts/)"
    return 0
  fi
  return $rc
}

status=0
pids=()
for t in "${targets[@]}"; do
  if [ "${ZVE_FUZZ_PARALLEL:-0}" = 1 ]; then
    run "$t" & pids+=($!)
  else
    run "$t" || { echo "fuzz.sh: $t failed, see $build/logs/$t.log" >&2; status=1; }
  fi
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || { echo "fuzz.sh: ${targets[$i]} failed, see $build/logs/${targets[$i]}.log" >&2; status=1; }
done
for t in "${targets[@]}"; do
  # The last status line: "#<runs> ..." (plain mode) or "#<runs>: ..." (fork mode).
  runs=$(grep -oE '^#[0-9]+' "$build/logs/$t.log" | tail -1 | tr -d '#')
  counts=$(grep -oE 'oom/timeout/crash: [0-9]+/[0-9]+/[0-9]+' "$build/logs/$t.log" | tail -1 | awk '{print $2}')
  echo "fuzz.sh: $t: ${runs:-0} runs in ${seconds}s, oom/timeout/crash ${counts:-0/0/0}"
done
exit $status
