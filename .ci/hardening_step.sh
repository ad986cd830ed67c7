#!/usr/bin/env bash
# CI hardening steps, after scripts/test.sh has fetched the assets and made
# the network files: the whole test suite under ASan+UBSan (build-asan),
# then each fuzz target for a short bounded time (build-fuzz), at the same
# time.
#   .ci/hardening_step.sh [FUZZ_SECONDS_PER_TARGET]   (default 60)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/sanitize.sh"
ZVE_FUZZ_PARALLEL=1 bash "$root/scripts/fuzz.sh" "${1:-60}"
