# shellcheck shell=bash
# Runs a test script in a private mount namespace. Sourced, not run.
#
#   mount_namespace_enter PREFIX bash "$0" "$@"
#
# The first time (outside), it makes a work folder /tmp/PREFIX.XXXXXX, runs
# the script again inside `unshare --mount` with ZVE_MOUNT_NS_WORK set to
# that folder and exits with its status, after deleting the folder: the
# mounts the script made vanished with the namespace, so nothing mounted
# into the folder can be deleted through it. Inside, it returns and the
# script goes on with $ZVE_MOUNT_NS_WORK. ZVE_KEEP_ROOT=1 keeps the folder.
mount_namespace_enter() {
  local prefix=$1 work rc=0
  shift
  [ -n "${ZVE_MOUNT_NS_WORK:-}" ] && return 0
  work=$(mktemp -d "/tmp/$prefix.XXXXXX")
  ZVE_MOUNT_NS_WORK=$work unshare --mount --propagation private "$@" || rc=$?
  if [ "${ZVE_KEEP_ROOT:-0}" = 1 ]; then
    echo "work folder kept: $work"
  elif grep -qF " $work" /proc/self/mountinfo; then
    echo "still mounted under $work: not deleted" >&2
    rc=1
  else
    rm -rf --one-file-system "$work"
  fi
  exit $rc
}
