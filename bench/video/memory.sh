#!/usr/bin/env bash
# Resident memory of zve-face watch over a long stream: the benchmark clip
# looped and served as HTTP MJPEG on 127.0.0.1 by ffmpeg in real time,
# watched (with the annotated video and the events written) for MINUTES
# minutes; peak and current resident memory at 1 minute, half-way and at
# the end.
#
#   bash bench/video/memory.sh [BUILD_DIR] [MINUTES]     # default 10 minutes
#
# Runs for MINUTES minutes: start it in the background and read
# BUILD_DIR/bench-video/memory.txt afterwards.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
minutes=${2:-10}
work=$build/bench-video
ZVE_BENCH_PREPARE_ONLY=1 bash "$root/bench/video/run.sh" "$build"
report=$work/memory.txt
port=$((20000 + RANDOM % 20000))
url=http://127.0.0.1:$port/loop.mjpg
seconds=$((minutes * 60))

timeout $((seconds + 120)) ffmpeg -v error -re -stream_loop -1 -i "$work/faces-1-2-3.mp4" -an -c:v mjpeg -q:v 5 \
  -f mpjpeg -listen 1 "$url" &
server=$!
watcher=
cleanup() {
  [ -n "$watcher" ] && kill "$watcher" 2>/dev/null
  kill "$server" 2>/dev/null
  rm -f "$work/memory.mp4"
}
trap cleanup EXIT
sleep 1
cd "$work"
timeout $((seconds + 60)) "$build/bin/zve-face" watch --quiet --to "$seconds" --out "$work/memory.mp4" \
  --events "$work/memory.jsonl" "$url" 2>"$work/memory.log" &
watcher=$!
start=$(date +%s)
sleep 2
pid=$(pgrep -P "$watcher" zve-face)  # timeout's child

sample() {
  awk -v now="$(date +%s)" -v start="$start" -v frames="$(grep -c '"tracks"' "$work/memory.part.jsonl" 2>/dev/null || echo 0)" '
    /VmHWM/ { hwm = $2 } /VmRSS/ { rss = $2 }
    END { printf "%6.1f min  peak RSS %7.1f MiB  RSS %7.1f MiB  frames %d\n", (now - start) / 60, hwm / 1024, rss / 1024, frames }
  ' "/proc/$pid/status"
}
{
  echo "zve-face watch on $url ($minutes minutes of the looped benchmark clip)"
  for at in 60 $((seconds / 2)) $((seconds - 5)); do
    while [ $(($(date +%s) - start)) -lt "$at" ]; do sleep 1; done
    sample
  done
} | tee "$report"
wait "$watcher" || echo "watch exited with status $?" | tee -a "$report"
tail -1 "$work/memory.log" | tee -a "$report"
