#!/usr/bin/env bash
# CI step that needs no build: the formatting of every C and C++ file
# (clang-format, .clang-format), clang-tidy on every source file (.clang-tidy;
# it needs only a configured build folder, build-tidy, and the generated
# schema header), every shell script (shellcheck, warnings and errors), and
# the repeated code the change brings (duplicates --change against
# origin/main or main: shown, never failing; skipped when the command is not
# installed). Exit status: 1 when a file is not formatted, clang-tidy finds
# anything or a script has a warning.
#
#   .ci/quick_step.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
ci_step="quick step"
# shellcheck source=.ci/lib.sh
source "$root/.ci/lib.sh"
status=0

mapfile -t sources < <(git ls-files '*.c' '*.cc' '*.cpp' '*.h')
run_bounded 300 "clang-format on ${#sources[@]} files" clang-format --dry-run --Werror "${sources[@]}" || status=1

run_bounded 900 "clang-tidy" bash "$root/.ci/tidy.sh" || status=1

mapfile -t scripts < <(git ls-files '*.sh')
run_bounded 300 "shellcheck on $(( ${#scripts[@]} + 1 )) scripts" shellcheck -x -S warning .ci/run "${scripts[@]}" ||
  status=1

if command -v duplicates >/dev/null; then
  base=main
  git rev-parse -q --verify origin/main >/dev/null && base=origin/main
  run_bounded 300 "duplicates --change --base $base (informational)" duplicates --change --base "$base" || true
else
  echo "--- duplicates: not installed, skipped"
fi
echo "quick step: ${ci_times[*]/%/;}"
exit "$status"
