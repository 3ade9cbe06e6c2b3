#!/bin/sh
# calendar_diff.sh SOURCE_DIR LINUX_BUILD_DIR MODE [ZONE] -- WIN_LAUNCHER... WIN_PROGRAM
#   MODE host:  builds the linux differential program (configuring the linux build if needed).
#   MODE calendar or zone: runs the linux program and the win64 one (under wine, through the
#   launcher) with TZ=ZONE and requires byte-identical output.
set -eu
src=$1; linux=$2; mode=$3; shift 3
zone=""
if [ "$mode" = zone ]; then zone=$1; shift; fi
if [ "${1:-}" = "--" ]; then shift; fi
host="$linux/tests/kiv_calendar_diff"

if [ "$mode" = host ]; then
  if [ ! -f "$linux/build.ninja" ]; then
    (cd "$src" && cmake --preset linux >/dev/null)
  fi
  cmake --build "$linux" --target kiv_calendar_diff >/dev/null
  exit 0
fi

[ -x "$host" ] || { echo "calendar_diff: $host is missing" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kiv-calendar-diff.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
if [ -n "$zone" ]; then export TZ="$zone"; fi
"$host" "$mode" > "$work/linux.txt"
"$@" "$mode" | tr -d '\r' > "$work/win64.txt"
lines=$(wc -l < "$work/linux.txt")
[ "$lines" -gt 0 ] || { echo "calendar_diff: no output" >&2; exit 1; }
if ! cmp -s "$work/linux.txt" "$work/win64.txt"; then
  echo "calendar_diff: $mode ${zone:+(TZ=$zone) }differs between the POSIX layer (<) and the system (>):" >&2
  diff "$work/linux.txt" "$work/win64.txt" | head -20 >&2
  exit 1
fi
echo "calendar_diff: $mode ${zone:+(TZ=$zone) }$lines lines identical"
