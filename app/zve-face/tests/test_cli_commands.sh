#!/usr/bin/env bash
# zve-face's still-picture commands as a script uses them:
#   help     every command answers --help on stdout with status 0, and a
#            mistake on the command line with status 2 and one error line
#            that says where the command's help is; --version; init on
#            stand-in network files (a new folder, again, a folder it refuses);
#   folders  in a folder init made, detect, enrol and identify take folders (their pictures and
#            their subfolders', in path order), --csv writes one line per face,
#            and a picture that cannot be read fails the run (status 1) without
#            stopping it;
#   still    the second detection pass still finds the group photograph's
#            face it is for, and no face on the face-free pictures of
#            tests/data/face_free.txt (Debian wallpaper packages).
# folders and still need the networks (ZVE_NETWORKS_DIR, ZVE_PHOTOS_DIR,
# /home/ubuntu/models); they exit 77 (skipped) without them.
#
#   test_cli_commands.sh ZVE_FACE_BINARY help|folders|still [SOURCE_DIR]
set -euo pipefail
zve=$1
mode=$2
failures=0
check() {  # description, then a command that must succeed
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
work=$(mktemp -d /tmp/zve-face-commands-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

status_of() {  # the exit status of a command, its output in out.txt and err.txt
  local s=0
  "$@" >out.txt 2>err.txt || s=$?
  echo "$s"
}

if [ "$mode" = help ]; then
  status_of "$zve" detect --help >/dev/null
  check "detect --help lists --csv" grep -q -- "--csv FILE" out.txt
  check "and --zoom" grep -q -- "--zoom Z" out.txt
  check "--help: status 0" test "$(status_of "$zve" --help)" -eq 0
  # The commands of this build, as the list shows them ("  zve-face enrol --video [...").
  mapfile -t commands < <(sed -n 's/^  zve-face \([a-z]\+\( --[a-z]\+\)\?\)\( .*\)\?$/\1/p' out.txt)
  listed() { printf '%s\n' "${commands[@]}" | grep -qx -- "$1"; }
  # The commands the build has (CMake says which); all of them by default.
  IFS=, read -ra built <<<"${ZVE_FACE_COMMANDS:-init,detect,enrol,enrol --video,identify,watch,serve,people,check,evaluate}"
  for c in "${built[@]}"; do
    check "--help lists $c" listed "$c"
  done
  for c in "${commands[@]}"; do
    # shellcheck disable=SC2086  # "enrol --video" is two words
    check "$c --help: status 0" test "$(status_of "$zve" $c --help)" -eq 0
    check "$c --help: its options on stdout" grep -q -- "--verbose" out.txt
    check "$c --help: nothing on stderr" test ! -s err.txt
    check "$c --help: no type names of CLI11's, no default said twice" \
      test -z "$(grep -E ' TEXT|:\{|default 1: .*; 1: ' out.txt)"
  done
  version=$(sed -n 's/^project(zve_face VERSION \([0-9.]*\).*/\1/p' "${3:?the source folder}/CMakeLists.txt")
  check "--version: the project's, $version" test "$("$zve" --version)" = "zve-face $version"
  while IFS='|' read -r args message; do
    # shellcheck disable=SC2086  # the arguments are words
    check "'$args': status 2" test "$(status_of "$zve" $args)" -eq 2
    read -r command _ <<<"$args"
    case " $args " in *" --video "*) command+=" --video" ;; esac
    see="see 'zve-face $command --help'"
    listed "$command" || see="see 'zve-face --help'"
    check "'$args': one line, $message; $see" test "$(cat err.txt)" = "zve-face: error: $message; $see"
  done <<'EOF_CASES'
detect --zoom 9 a.jpg|--zoom takes a number from 0 to 4, not '9'
detect --frobnicate a.jpg|unknown option --frobnicate
detect|detect needs at least one IMAGE or FOLDER
identify --similarity 2 a.jpg|--similarity takes a number from -1 to 1, not '2'
identify --crop round a.jpg|--crop takes aligned or square, not 'round'
enrol 0 Ann|enrol needs LABEL NAME IMAGE|FOLDER...
enrol x Ann a.jpg|LABEL must be a whole number >= 0, not 'x'
enrol --video clip.mp4 0|enrol --video needs CLIP LABEL NAME
watch --rtsp-transport sctp x.mp4|--rtsp-transport: sctp not in {tcp,udp}
evaluate --people none set|--people takes counts of people (1,3,all...), not 'none'
evaluate --threshold 1.5 set|--threshold takes a number from 0 to 1, not '1.5'
evaluate --probability 1.5 set|--probability takes a number from 0 to 1, not '1.5'
init a b|init takes one DIR
frobnicate|unknown command 'frobnicate'
EOF_CASES

  # init on stand-in network files: links to them, nothing else touched.
  mkdir nets empty other
  for f in LightenedCNN_deploy_O1.zve fc_weight.bin fc_bias.bin; do echo "$f" >"nets/$f"; done
  links_to_nets() {  # every file of $1/ruvo/ a link to nets/ but the ones named after $1
    local dir=$1 f; shift
    for f in LightenedCNN_deploy_O1.zve fc_weight.bin fc_bias.bin; do
      case " $* " in *" $f "*) [ -f "$dir/ruvo/$f" ] && [ ! -L "$dir/ruvo/$f" ] || return 1 ;;
        *) [ "$(readlink "$dir/ruvo/$f")" = "$work/nets/$f" ] || return 1 ;; esac
    done
  }
  check "init a new folder: status 0" test "$(status_of "$zve" init --networks nets new/work)" -eq 0
  check "init: ruvo/ linked to the networks, omz_data/ made" eval 'links_to_nets new/work && [ -d new/work/ruvo/omz_data ]'
  echo "0 Ann" >new/work/ruvo/omz_data/names.txt
  rm new/work/ruvo/fc_bias.bin && echo mine >new/work/ruvo/fc_bias.bin
  check "init again (the package's folder from its environment): status 0" \
    test "$(ZVE_FACE_DATA_DIR=$work/nets status_of "$zve" init new/work)" -eq 0
  check "init again: the people and a file put in ruvo/ kept" \
    eval 'links_to_nets new/work fc_bias.bin && [ "$(cat new/work/ruvo/omz_data/names.txt)" = "0 Ann" ]'
  check "init again: says it kept the file" grep -q "keeping new/work/ruvo/fc_bias.bin" out.txt
  echo "notes" >other/notes.txt
  check "init a folder with other files: status 1" test "$(status_of "$zve" init --networks nets other)" -eq 1
  check "init refuses it, and says why" grep -q "other is not empty and not a working folder" err.txt
  check "init refuses it: nothing made in it" test "$(ls other)" = notes.txt
  check "init without the networks: status 1" test "$(status_of "$zve" init --networks empty fresh)" -eq 1
  check "init without the networks: the file named, no folder made" \
    eval 'grep -q "empty lacks LightenedCNN_deploy_O1.zve" err.txt && [ ! -e fresh ]'

  # enrol where there is no working folder: it fails and makes none.
  mkdir bare && printf 'not a picture' >bare/face.jpg
  check "enrol outside a working folder: status 1" \
    test "$(cd bare && status_of "$zve" enrol 0 Ann face.jpg; mv out.txt err.txt ..)" -eq 1
  check "and no ruvo/ left behind" test "$(ls bare)" = face.jpg
  echo "$failures failed"
  [ "$failures" -eq 0 ]
  exit
fi

nets=${ZVE_NETWORKS_DIR:-}
photos=${ZVE_PHOTOS_DIR:-}
skip() { echo "skipped: $*"; exit 77; }
if [ -z "$nets" ] || [ -z "$photos" ]; then skip "ZVE_NETWORKS_DIR or ZVE_PHOTOS_DIR not set"; fi
[ -f /home/ubuntu/models/o_det3.zve ] || skip "no detection networks in /home/ubuntu/models"
command -v convert >/dev/null || skip "ImageMagick not installed (scripts/setup.sh)"
command -v python3 >/dev/null || skip "python3 not installed"

if [ "$mode" = still ]; then
  list=${3:?the source folder}/tests/data/face_free.txt
  mapfile -t free < <(grep -v '^#' "$list")
  for f in "${free[@]}"; do [ -f "$f" ] || skip "$f missing (scripts/setup.sh installs its package)"; done
  check "the face-free pictures: status 0" test "$(status_of "$zve" detect --out free --csv free.csv "${free[@]}")" -eq 0
  check "no face on any of the ${#free[@]}" test "$(wc -l <free.csv)" -eq 1
  [ "$(wc -l <free.csv)" -eq 1 ] || cat free.csv
  sample3=$photos/face-api/sample3.jpg
  check "sample3: the second pass adds the face between the scales" \
    test "$(status_of "$zve" detect --out s --csv - "$sample3"; tail -n +2 out.txt | wc -l)" = "$(printf '0\n3')"
  check "sample3 without it: 2 faces" \
    test "$(status_of "$zve" detect --zoom 0 --out s --csv - "$sample3"; tail -n +2 out.txt | wc -l)" = "$(printf '0\n2')"
  echo "$failures failed"
  [ "$failures" -eq 0 ]
  exit
fi

check "init finds the networks (ZVE_NETWORKS_DIR): status 0" \
  test "$(ZVE_NETWORKS_DIR=$nets status_of "$zve" init run)" -eq 0
p=$photos/clmtrackr
mkdir -p pics/franck/later pics/other enrol/deep
cp "$p/franck_04000.jpg" pics/franck/
cp "$p/franck_04117.jpg" pics/franck/later/
cp "$p/audrey.jpg" pics/other/
convert -size 320x240 xc:'#808080' pics/other/grey.png   # no face: no CSV line
echo "not a picture" >pics/notes.txt                       # not a picture: not taken
cp "$p/franck_01829.jpg" enrol/
cp "$p/franck_02045.jpg" enrol/deep/
cd run

check "detect takes a folder: status 0" test "$(status_of "$zve" detect --out d --csv faces.csv ../pics)" -eq 0
check "detect: the pictures in path order, subfolders too" diff <(sed -n 's/^\[[0-9]*\/4\] \([^:]*\):.*/\1/p' out.txt) \
  <(printf '%s\n' ../pics/franck/franck_04000.jpg ../pics/franck/later/franck_04117.jpg ../pics/other/audrey.jpg \
    ../pics/other/grey.png)
python3 - faces.csv d <<'PY' || failures=$((failures + 1))
import csv, json, os, sys
rows = list(csv.DictReader(open(sys.argv[1], newline="")))
faces = {}
for name in sorted(os.listdir(sys.argv[2])):
    if name.endswith(".json"):
        d = json.load(open(os.path.join(sys.argv[2], name)))
        faces[d["image"]] = d["faces"]
want = [(image, k + 1, f["box"]) for image, fs in sorted(faces.items()) for k, f in enumerate(fs)]
got = [(r["picture"], int(r["face"]), [int(r[c]) for c in ("left", "top", "right", "bottom")]) for r in rows]
ok = sorted(got) == want and len(got) == 3 and all(len(r) == 16 for r in rows)
print(f"{'ok' if ok else 'FAILED'}: detect --csv: one line per face, the JSON files' boxes ({len(got)} lines)")
sys.exit(0 if ok else 1)
PY

check "enrol takes a folder: status 0" test "$(status_of "$zve" enrol 0 Franck ../enrol)" -eq 0
check "enrol: both pictures, the subfolder's too" grep -q "from 2 pictures" out.txt
check "enrol: the library's own line not shown" test -z "$(grep "train saveModel" out.txt)"

check "identify --csv - : status 0" test "$(status_of "$zve" identify --out i --csv - ../pics)" -eq 0
check "identify --csv -: the table alone on stdout" test "$(head -c 8 out.txt)" = "picture,"
check "identify --csv -: progress on stderr" grep -q "franck_04117.jpg -> i/franck_04117.png: Franck" err.txt
python3 - out.txt i <<'PY' || failures=$((failures + 1))
import csv, json, sys
rows = {r["picture"].split("/")[-1]: r for r in csv.DictReader(open(sys.argv[1], newline=""))}
ok = (sorted(rows) == ["audrey.jpg", "franck_04000.jpg", "franck_04117.jpg"]
      and rows["franck_04000.jpg"]["known"] == "yes" and rows["franck_04000.jpg"]["name"] == "Franck"
      and rows["franck_04000.jpg"]["label"] == "0" and float(rows["franck_04117.jpg"]["similarity"]) > 0.55)
print(f"{'ok' if ok else 'FAILED'}: identify --csv: one line per face with the decision")
# Audrey is nobody enrolled: her line and her JSON face name nobody; Franck,
# the only person enrolled, is her nearest.
stranger = rows["audrey.jpg"]
face = json.load(open(sys.argv[2] + "/audrey.json"))["faces"][0]
named = json.load(open(sys.argv[2] + "/franck_04000.json"))["faces"][0]
nobody = ((stranger["known"], stranger["name"], stranger["label"], stranger["nearest_label"], stranger["nearest_name"])
          == ("no", "", "", "0", "Franck")
          and (face["known"], face["name"], face["label"], face["nearest_label"], face["nearest_name"])
          == (False, None, None, 0, "Franck")
          and (named["known"], named["name"], named["label"], named["nearest_name"]) == (True, "Franck", 0, "Franck"))
print(f"{'ok' if nobody else 'FAILED'}: identify: a stranger's CSV line and JSON face carry no name", stranger, face)
sys.exit(0 if ok and nobody else 1)
PY

# A picture that cannot be read fails the run, after the others are done.
printf 'not a jpeg' >broken.jpg
for c in detect identify; do
  check "$c: status 1 when a picture fails" test "$(status_of "$zve" "$c" --out f broken.jpg ../pics/franck)" -eq 1
  check "$c: the others are still done" grep -q "franck_04117.jpg" out.txt
  check "$c: and the failure is counted" grep -q "1 of 3 pictures failed" err.txt
done
mkdir -p ../empty && echo x >../empty/a.txt
check "a folder without pictures fails" test "$(status_of "$zve" identify ../empty)" -eq 1
check "by its name" grep -q "../empty: no picture in the folder" err.txt

# What the library and libpng print themselves shows with --verbose only.
check "enrol --verbose: status 0" test "$(status_of "$zve" enrol --verbose 1 Audrey ../pics/other/audrey.jpg)" -eq 0
check "enrol --verbose: the library's own line shown" grep -qx "train saveModel" out.txt
python3 - <<'PY'
import struct, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
rows = b"".join(b"\0" + b"\x80" * 48 for _ in range(16))
with open("profile.png", "wb") as f:  # an iCCP chunk too short for a profile: libpng warns
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16, 16, 8, 2, 0, 0, 0))
            + chunk(b"iCCP", b"p\0\0" + zlib.compress(b"\0" * 64)) + chunk(b"IDAT", zlib.compress(rows))
            + chunk(b"IEND", b""))
PY
check "a picture libpng warns about: status 0" test "$(status_of "$zve" detect --out p profile.png)" -eq 0
check "and no warning on stderr" test ! -s err.txt
check "detect --verbose: libpng's warning" test "$(status_of "$zve" detect --verbose --out p profile.png; cat err.txt)" \
  = "$(printf '0\nlibpng warning: iCCP: too short')"
if "$zve" --help | grep -q "zve-face watch"; then
  head -c 300000 "$p/franck.mp4" >cut.mp4  # its index is at the end: FFmpeg says it is missing
  check "watch on a cut clip: status 1" test "$(status_of "$zve" watch --quiet cut.mp4)" -eq 1
  check "and only zve-face's own lines" test -z "$(grep -v "^zve-face: " err.txt)"
  check "watch --verbose: FFmpeg's reason too" \
    eval 'status_of "$zve" watch --verbose --quiet cut.mp4 >/dev/null; grep -q "moov atom not found" err.txt'
fi

echo "$failures failed"
[ "$failures" -eq 0 ]
