#!/bin/sh
# posix-run.sh PROGRAM [ARGS...]
# Runs a linux test program with a private machine root: the POSIX back end keeps every
# machine-wide thing (named objects, C:\ProgramData, the registry) below KIV_PLATFORM_ROOT.
set -eu
root=$(mktemp -d "${TMPDIR:-/tmp}/kiv-root.XXXXXX")
trap 'rm -rf "$root"' EXIT INT TERM
export KIV_PLATFORM_ROOT="$root"
set +e
"$@"
rc=$?
set -e
exit $rc
