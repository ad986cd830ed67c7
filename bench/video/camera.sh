#!/usr/bin/env bash
# The server's camera: zve-face serve --camera on the benchmark clip (played
# at its own 25 frames per second, in a loop) for SECONDS seconds, pinned to
# one core; then the frames the camera delivered against those followed and
# named, from /api/health.
#
#   bash bench/video/camera.sh [BUILD_DIR] [SECONDS] [CORE] [-- SERVE OPTIONS...]
#
# Uses the clip and the working folder of bench/video/run.sh (made first).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
seconds=${2:-30}
core=${3:-$(($(nproc) - 1))}
shift $(($# < 3 ? $# : 3))
[ "${1:-}" = -- ] && shift
work=$build/bench-video
ZVE_BENCH_PREPARE_ONLY=1 bash "$root/bench/video/run.sh" "$build"
cd "$work"
log=$work/camera.log
taskset -c "$core" "$build/bin/zve-face" serve --port 0 --camera "$work/faces-1-2-3.mp4" "$@" >"$log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
port=
for _ in $(seq 100); do
  port=$(sed -n 's|.*listening on http://[^:]*:\([0-9]*\)/.*|\1|p' "$log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$log"; exit 1; }
health() { curl -s --max-time 5 "http://127.0.0.1:$port/api/health"; }
sleep 3  # networks loaded, the clip running
first=$(health)
sleep "$seconds"
last=$(health)
python3 - "$first" "$last" "$seconds" "$*" <<'PY'
import json, sys
a, b = (json.loads(x)["camera"] for x in sys.argv[1:3])
seconds = float(sys.argv[3])
delivered = b["delivered"] - a["delivered"]
followed = b["frames"] - a["frames"]
print("zve-face serve --camera (the benchmark clip at 25 fps)%s, one core, %g s:" % ((" " + sys.argv[4]) if sys.argv[4] else "", seconds))
print("  %d frames delivered (%.1f/s), %d followed and named (%.1f/s): %.1f %% of the frames"
      % (delivered, delivered / seconds, followed, followed / seconds, 100.0 * followed / max(1, delivered)))
PY
