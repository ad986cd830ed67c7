#!/usr/bin/env bash
# The main job, from nothing: packages, build, pretrained weights and test
# photographs, network files; then, in a fresh working folder, enrols six
# people of the test photographs with the host program zve-face and
# identifies them in pictures they were not enrolled from (a group picture
# made of them and two strangers, their other pictures, and the group
# photographs of people never enrolled). Then video: enrols the man of the
# packaged talking-head clip (franck.mp4) from its first 40 seconds, and
# watches 30 seconds of the rest beside a stranger's clip, into an annotated
# video, its events and a contact sheet of six of its frames. Prints where
# the annotated pictures and the video are.
#
#   bash scripts/demo.sh [BUILD_DIR]      # as root; safe to run again
#
# Environment: ZVE_DEMO_DIR, the working folder (default BUILD_DIR/demo; it is
# emptied first). Annotated pictures go to $ZVE_DEMO_DIR/out/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
case $build in /*) ;; *) build=$PWD/$build ;; esac  # the demo changes folder
work=${ZVE_DEMO_DIR:-$build/demo}

bash "$root/scripts/setup.sh"
bash "$root/scripts/fetch_assets.sh"
bash "$root/scripts/build.sh" "$build"
bash "$root/scripts/make_networks.sh" "$build/networks"

zve_face=$build/bin/zve-face
[ -x "$zve_face" ] || { echo "demo: $zve_face was not built" >&2; exit 1; }
photos=$root/assets/photos
single=$photos/clmtrackr

# A fresh working folder: zve-face init links its ./ruvo/ to the embedding
# network and projection the build made (build/networks/ruvo/, beside the
# program); the detection networks are at /home/ubuntu/models/.
rm -rf "$work"
"$zve_face" init "$work"
cd "$work"

echo
echo "=== Enrolment"
"$zve_face" enrol 0 Franck "$single"/franck_01829.jpg "$single"/franck_02045.jpg \
  "$single"/franck_02159.jpg "$single"/franck_02221.jpg "$single"/franck_02683.jpg
"$zve_face" enrol 1 Audrey "$single"/audrey.jpg
"$zve_face" enrol 2 Bieber "$single"/bieber_small.jpg
"$zve_face" enrol 3 Cage "$single"/cage.jpg
"$zve_face" enrol 4 Sean "$single"/SeanConnery.jpg
"$zve_face" enrol 5 Joconde "$single"/joconde.jpg

# A group picture of the enrolled people's other pictures, with two
# people who were never enrolled (obama4_crop, queen20_crop).
mkdir -p input
montage "$single"/franck_04117.jpg "$single"/audrey_crop.jpg "$single"/Justin-Bieber2_crop.jpg \
  "$single"/obama4_crop.jpg "$single"/sean_guru2_crop.jpg "$single"/joconde_crop.jpg \
  "$single"/queen20_crop.jpg "$single"/cage2_crop.jpg \
  -tile 4x2 -geometry 300x300+30+30 -background '#303030' input/group.jpg

status=0
echo
echo "=== Identification: the group picture"
"$zve_face" identify --out out input/group.jpg || status=1
echo
echo "=== Identification: other pictures of the enrolled people"
"$zve_face" identify --out out/enrolled "$single"/franck_02888.jpg "$single"/franck_04000.jpg \
  "$single"/clmtrackr01.jpg "$single"/audrey_crop.jpg "$single"/Justin-Bieber2_crop.jpg \
  "$single"/cage2_crop.jpg "$single"/sean_guru2_crop.jpg "$single"/joconde_crop.jpg || status=1
echo
echo "=== Identification: group photographs of people never enrolled (all should be unknown)"
"$zve_face" identify --out out/strangers "$photos"/face-api/sample*.jpg || status=1

video_status=0
if "$zve_face" --help | grep -q "zve-face watch"; then
  echo
  echo "=== Video: the man of franck.mp4 enrolled from its first 40 s, then 30 s of the rest beside a stranger"
  # Its own working folder: him from the clip, the five others from their
  # pictures as above.
  "$zve_face" init "$work/video" >/dev/null
  mkdir -p "$work/video/out"
  cd "$work/video"
  "$zve_face" enrol --video "$single/franck.mp4" 0 Franck --to 40 2>/dev/null || video_status=1
  "$zve_face" enrol 1 Audrey "$single"/audrey.jpg >/dev/null || video_status=1
  "$zve_face" enrol 2 Bieber "$single"/bieber_small.jpg >/dev/null || video_status=1
  "$zve_face" enrol 3 Cage "$single"/cage.jpg >/dev/null || video_status=1
  "$zve_face" enrol 4 Sean "$single"/SeanConnery.jpg >/dev/null || video_status=1
  "$zve_face" enrol 5 Joconde "$single"/joconde.jpg >/dev/null || video_status=1
  # 640 x 256: him (1:00 to 1:30 of his clip) on the left, a man never
  # enrolled (cap12_edit.mp4) on the right.
  ffmpeg -v error -y -ss 60 -t 30 -i "$single/franck.mp4" -t 30 -i "$single/cap12_edit.mp4" -filter_complex \
    "[0:v]fps=25,setsar=1,scale=320:256[a];[1:v]fps=25,setsar=1,scale=320:240,pad=320:256:0:8[b];[a][b]hstack,format=yuv420p[v]" \
    -map "[v]" -c:v libx264 -preset veryfast -crf 20 input.mp4 || video_status=1
  "$zve_face" watch --out out/watch.mp4 --events out/watch.jsonl input.mp4 || video_status=1
  # Six frames, one every five seconds, for those who would rather look.
  ffmpeg -v error -y -ss 2 -i out/watch.mp4 -vf "fps=1/5,tile=2x3:padding=4:color=white" \
    -frames:v 1 out/contact-sheet.png || video_status=1
  cd "$work"
fi

echo
echo "Annotated pictures (with a .json of the boxes, names and probabilities beside each):"
echo "  $work/out/group.png"
echo "  $work/out/enrolled/"
echo "  $work/out/strangers/"
if [ -d "$work/video/out" ]; then
  echo "Annotated video, its events (one JSON line per frame and event) and a contact sheet:"
  echo "  $work/video/out/watch.mp4"
  echo "  $work/video/out/watch.jsonl"
  echo "  $work/video/out/contact-sheet.png"
fi
[ $video_status -eq 0 ] || { echo "demo: the video part failed (see the errors above)" >&2; status=1; }
[ $status -eq 0 ] || echo "demo: some pictures could not be processed (see the errors above)" >&2
exit $status
