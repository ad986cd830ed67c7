#!/usr/bin/env bash
# Builds the set zve-face visitors measure is run on (docs/visitors.md): one
# folder per person, of links to the evaluation set's and the photographs'
# pictures. Seven people seen more than once (the two men of the clips, with
# the frames of the evaluation set, and five people with two photographs
# each) and the evaluation set's strangers, one picture each.
#   scripts/visitor_set.sh OUT_DIR [ASSETS_DIR]
set -euo pipefail
out=${1:?usage: scripts/visitor_set.sh OUT_DIR [ASSETS_DIR]}
assets=${2:-$(cd "$(dirname "$0")/.." && pwd)/assets}
evalset=$assets/evalset
photos=$assets/photos/clmtrackr
[ -d "$evalset/strangers" ] && [ -d "$photos" ] || { echo "needs $evalset and $photos" >&2; exit 1; }
rm -rf "$out"
mkdir -p "$out/franck" "$out/clipman"
ln -s "$evalset"/enrol/0_Franck/* "$evalset"/probe/0_Franck/* "$out/franck/"
ln -s "$evalset"/enrol/6_Clipman/* "$evalset"/probe/6_Clipman/* "$out/clipman/"
for pair in "audrey:audrey.jpg audrey_crop.jpg" "cage:cage.jpg cage2_crop.jpg" \
            "sean:SeanConnery.jpg sean_guru2_crop.jpg" "bieber:bieber_small.jpg Justin-Bieber2_crop.jpg" \
            "joconde:joconde.jpg joconde_crop.jpg"; do
  person=${pair%%:*}
  mkdir "$out/$person"
  for f in ${pair#*:}; do ln -s "$photos/$f" "$out/$person/"; done
done
for f in "$evalset"/strangers/*; do
  name=$(basename "$f" .jpg)
  mkdir "$out/x_$name"
  ln -s "$f" "$out/x_$name/"
done
