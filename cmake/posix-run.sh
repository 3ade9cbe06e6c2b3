#!/bin/sh
# posix-run.sh PROGRAM [ARGS...]
# Runs a linux test program with a private machine root: the POSIX back end keeps every
# machine-wide thing (named objects, C:\ProgramData, the registry) below KIV_PLATFORM_ROOT.
set -eu
root=$(mktemp -d "${TMPDIR:-/tmp}/kiv-root.XXXXXX")
trap 'rm -rf "$root"' EXIT INT TERM
export KIV_PLATFORM_ROOT="$root"
# ThreadSanitizer sleeps a second at every process exit by default; the cross-process tests
# start many children.
export TSAN_OPTIONS="atexit_sleep_ms=0${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
set +e
"$@"
rc=$?
set -e
exit $rc
