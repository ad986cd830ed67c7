# shellcheck shell=bash
# Sourced by the CI steps (.ci/*_step.sh): the bounded run every step uses.
#
# run_bounded LIMIT WHAT COMMAND...
#   runs COMMAND for at most LIMIT seconds (then 30 more before it is
#   killed); prints "--- WHAT" first and adds "WHAT N s" to ci_times. Its
#   status is COMMAND's, or 124 when the limit was reached (the message names
#   the step, $ci_step, and WHAT).
ci_step=${ci_step:-CI}
ci_times=()
run_bounded() {
  local limit=$1 what=$2 rc=0 t
  shift 2
  t=$(date +%s)
  echo "--- $what"
  timeout --kill-after=30 "$limit" "$@" || rc=$?
  ci_times+=("$what $(( $(date +%s) - t )) s")
  if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
    echo "$ci_step: $what did not finish within $limit s" >&2
    return 124
  fi
  return $rc
}
