#!/bin/sh
# wine-run.sh TEMPLATE PROGRAM [ARGS...]
# Runs a win64 program under wine in a private prefix, so that its named objects, its
# registry and its C:\ProgramData belong to this run alone. The prefix is cloned from
# TEMPLATE (made once per build): windows\ is hard-linked (read-only for the programs),
# everything wine writes to is a real copy. The prefix is removed afterwards.
set -eu
template=$(realpath -m "$1"); shift

find_wine() {
  for c in "$@"; do
    if command -v "$c" >/dev/null 2>&1; then command -v "$c"; return 0; fi
    if [ -x "$c" ]; then echo "$c"; return 0; fi
  done
  return 1
}
WINE=$(find_wine wine64 /usr/lib/wine/wine64) || { echo "wine-run: wine64 not found" >&2; exit 127; }
WINESERVER=$(find_wine wineserver /usr/lib/wine/wineserver) || { echo "wine-run: wineserver not found" >&2; exit 127; }
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

# One template per build, made under a lock by whichever run comes first.
mkdir -p "$(dirname "$template")"
(
  flock 9
  if [ ! -f "$template/.kiv-ready" ]; then
    rm -rf "$template"
    WINEPREFIX="$template" "$WINE" wineboot -i >/dev/null 2>&1 || true
    WINEPREFIX="$template" "$WINESERVER" -w
    [ -f "$template/system.reg" ] || { echo "wine-run: prefix initialisation failed" >&2; exit 1; }
    touch "$template/.kiv-ready"
  fi
) 9>"$template.lock"

# A program that hangs past KIV_WINE_RUN_SECONDS (a stall of wine itself, seen rarely at
# start-up) is stopped and run once more in a fresh prefix; a second hang, like any failure,
# fails the run.
limit=${KIV_WINE_RUN_SECONDS:-140}
run=""
cleanup() {
  [ -n "$run" ] || return 0
  WINEPREFIX="$run" "$WINESERVER" -k >/dev/null 2>&1 || true
  WINEPREFIX="$run" "$WINESERVER" -w >/dev/null 2>&1 || true
  rm -rf "$run"
  run=""
}
trap cleanup EXIT INT TERM

run_once() {
  run=$(mktemp -d "$(dirname "$template")/wine-run.XXXXXX")
  cp -al "$template/." "$run/"
  for d in drive_c/users drive_c/ProgramData; do
    if [ -e "$template/$d" ]; then rm -rf "${run:?}/$d"; cp -a "$template/$d" "$run/$d"; fi
  done
  for f in system.reg user.reg userdef.reg .update-timestamp; do
    [ -e "$template/$f" ] && cp --remove-destination "$template/$f" "$run/$f"
  done
  rm -f "$run/.kiv-ready"
  WINEPREFIX="$run" timeout -k 10 "$limit" "$WINE" "$@"
  rc=$?
  cleanup
  return $rc
}

set +e  # from here on every result is looked at explicitly
run_once "$@"
rc=$?
if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
  echo "wine-run: $1 did not end within ${limit} s; running it once more in a fresh prefix" >&2
  run_once "$@"
  rc=$?
fi
exit $rc
