#!/usr/bin/env bash
# CI hardening steps, after scripts/test.sh has fetched the assets and made
# the network files: the whole test suite under ASan+UBSan (build-asan),
# then each fuzz target for a short bounded time (build-fuzz), at the same
# time.
#   .ci/hardening_step.sh [FUZZ_SECONDS_PER_TARGET]   (default 60)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# On a small machine (4 processors or fewer) the kill tests, which stop
# zve-face at random moments dozens of times and check what is left in its
# folder, stay out of the sanitized run, to keep CI within its time there:
# what they catch does not need the sanitizers, and the tests step runs
# them. ZVE_SANITIZE_EXCLUDE, when set (even empty), decides instead.
if [ -z "${ZVE_SANITIZE_EXCLUDE+set}" ] && [ "$(nproc)" -le 4 ]; then
  export ZVE_SANITIZE_EXCLUDE='^(folder_kills_cli|folder_kills_api|InterruptedEnrolment\.SigkillAtRandomMomentsLosesNothingAndNeverBreaksTheModel)$'
  echo "hardening: $(nproc) processors: the kill tests run unsanitized only ($ZVE_SANITIZE_EXCLUDE)"
fi
bash "$root/scripts/sanitize.sh"
ZVE_FUZZ_PARALLEL=1 bash "$root/scripts/fuzz.sh" "${1:-60}"
