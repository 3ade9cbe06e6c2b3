#!/bin/sh
# wine-run.sh TEMPLATE PROGRAM [ARGS...]
# Runs a win64 program under wine in a private prefix, so that its named objects, its
# registry and its C:\ProgramData belong to this run alone. The prefix is cloned from
# TEMPLATE (made once per build): windows\ is hard-linked (read-only for the programs),
# everything wine writes to is a real copy. The prefix is removed afterwards.
#
# Wine updates a prefix (rewriting most files of windows\ in place) when the prefix's
# .update-timestamp differs from the mtime of the installation's wine.inf. In a clone those
# files are the template's, shared by every run at that moment, so no clone may be updated:
# a clone's stamp says "disable", and a template made by another wine installation (its
# stamp differs from wine.inf's mtime) is made again under the lock, with a message.
#
# The program's output is passed on when it ends. Wine's own messages (its "err:" channel and
# what wine and wineserver print themselves) are kept and shown only when the run fails,
# together with wine's exit status and whether the program printed anything at all: a
# program that printed nothing never reached its main (wine failed to start it), which is
# told apart from a program that ran and failed. Messages naming the program use printf: a
# Windows path holds backslashes, which sh's echo may take for escapes ("\c" ends its output).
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
wine_dir=$(dirname "$(realpath "$WINE")")
wine_inf=""
for d in "${WINEDATADIR:-}" "$wine_dir/../share/wine" "$wine_dir/../../share/wine"; do
  if [ -n "$d" ] && [ -f "$d/wine.inf" ]; then wine_inf=$(realpath "$d/wine.inf"); break; fi
done
# The stamp wine writes into a prefix made or updated by this installation; empty when its
# wine.inf was not found (then a template is never taken for stale).
wine_stamp=""
[ -z "$wine_inf" ] || wine_stamp=$(stat -c %Y "$wine_inf")
# Wine maps the shared user data at its fixed address (0x7ffe0000) when a process starts. This
# installation has no preloader to reserve that range first, and its loader is an executable at
# a fixed address (0x7d000000), so the loader's heap begins up to 32 MB past it at random: now
# and then (about one start in 3,000 here) the heap reaches the shared user data's address and
# the start fails ("failed to map the shared user data: c0000018") before the program's main,
# with nothing printed. Wine runs without address randomisation (`setarch -R`, inherited by the
# processes it starts), so the heap always begins right after the loader.
norandom=""
if command -v setarch >/dev/null 2>&1 && setarch "$(uname -m)" -R true 2>/dev/null; then
  norandom="setarch $(uname -m) -R"
fi
export WINEDEBUG=${WINEDEBUG:-fixme-all}
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

# One template per build, made under a lock by whichever run comes first. Every step that
# fails says so: nothing here ends the run without a word.
make_template() {
  rm -rf "$template" || { echo "wine-run: cannot remove the old template $template" >&2; return 1; }
  WINEPREFIX="$template" $norandom "$WINE" wineboot -i >"$template.log" 2>&1
  boot=$?
  WINEPREFIX="$template" "$WINESERVER" -w >>"$template.log" 2>&1
  settled=$?
  if [ ! -f "$template/system.reg" ] || [ $settled -ne 0 ]; then
    echo "wine-run: making the prefix template failed: wineboot -i status $boot," \
         "wineserver -w status $settled; wine said:" >&2
    sed 's/^/  | /' "$template.log" >&2
    return 1
  fi
  if [ -n "$wine_stamp" ] && [ "$(template_stamp)" != "$wine_stamp" ]; then
    echo "wine-run: the new template's .update-timestamp is '$(template_stamp)', not the" \
         "mtime $wine_stamp of $wine_inf: wine would update its clones" >&2
    return 1
  fi
  touch "$template/.kiv-ready"
}
template_stamp() { head -c 32 "$template/.update-timestamp" 2>/dev/null | tr -dc '0-9a-z'; }
set +e  # from here on every result is looked at explicitly
mkdir -p "$(dirname "$template")" || exit 125
(
  flock 9 || { echo "wine-run: cannot lock $template.lock" >&2; exit 125; }
  if [ ! -f "$template/.kiv-ready" ]; then
    make_template || exit 125
  elif [ -n "$wine_stamp" ] && [ "$(template_stamp)" != "$wine_stamp" ]; then
    echo "wine-run: the template $template was made by another wine installation" \
         "(.update-timestamp '$(template_stamp)', $wine_inf mtime $wine_stamp); making it again" >&2
    make_template || exit 125
  fi
) 9>"$template.lock"
[ $? -eq 0 ] || exit 125

# A program that hangs past KIV_WINE_RUN_SECONDS (a stall of wine itself, seen rarely at
# start-up) is stopped and run once more in a fresh prefix; a second hang, like any failure,
# fails the run.
limit=${KIV_WINE_RUN_SECONDS:-140}
run=""
cleanup() {
  [ -n "$run" ] || return 0
  WINEPREFIX="$run" "$WINESERVER" -k >/dev/null 2>&1 || true
  WINEPREFIX="$run" "$WINESERVER" -w >/dev/null 2>&1 || true
  rm -rf "$run" "$run.out" "$run.err"
  run=""
}
trap cleanup EXIT INT TERM

clone() {
  cp -al "$template/." "$run/" || return 1
  for d in drive_c/users drive_c/ProgramData; do
    if [ -e "$template/$d" ]; then
      rm -rf "${run:?}/$d" && cp -a "$template/$d" "$run/$d" || return 1
    fi
  done
  for f in system.reg user.reg userdef.reg; do
    if [ -e "$template/$f" ]; then cp --remove-destination "$template/$f" "$run/$f" || return 1; fi
  done
  # Never an update in a clone: it would rewrite the template's files under every run.
  rm -f "$run/.kiv-ready" "$run/.update-timestamp" && echo disable >"$run/.update-timestamp"
}

run_once() {
  run=$(mktemp -d "$(dirname "$template")/wine-run.XXXXXX") || return 125
  # Cloned under a shared hold of the template's lock, so never from a template being made.
  ( flock -s 9 || exit 1; clone ) 9>"$template.lock"
  if [ $? -ne 0 ]; then
    echo "wine-run: cloning the prefix template $template into $run failed" >&2
    cleanup
    return 125
  fi
  out="$run.out"
  err="$run.err"
  WINEPREFIX="$run" timeout -k 10 "$limit" $norandom "$WINE" "$@" >"$out" 2>"$err"
  rc=$?
  cat "$out"
  # A program that once ran a second thread and then crashes ends with status 0 under this
  # wine: wine's own "Unhandled ..." line is what tells of the crash.
  if [ $rc -eq 0 ] && grep -q '^wine: Unhandled ' "$err"; then
    echo "wine-run: $1 crashed (an unhandled exception) although wine's exit status was 0" >&2
    rc=70
  fi
  if [ $rc -eq 0 ]; then
    grep -Ev "$wine_lines" "$err" >&2 || true
  else
    report "$1" $rc
  fi
  rm -f "$out" "$err"
  cleanup
  return $rc
}

# Lines of wine's own: debug channels ("0024:err:module:..."), and wine's and wineserver's
# messages.
wine_lines='^[0-9a-f]{4,}:(err|warn|fixme|trace):|^(wine|wineserver|wine client error|wineboot)[: ]'

report() {
  if [ -s "$out" ]; then
    printf "wine-run: %s failed: wine's exit status %s\n" "$1" "$2" >&2
  else
    printf "wine-run: %s printed nothing: it never reached its main; wine's exit status %s\n" \
      "$1" "$2" >&2
  fi
  if [ -s "$err" ]; then
    echo "wine-run: standard error of the run, wine's messages included:" >&2
    sed 's/^/  | /' "$err" >&2
  else
    echo "wine-run: the run wrote nothing to standard error (WINEDEBUG=$WINEDEBUG)" >&2
  fi
}

run_once "$@"
rc=$?
if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
  printf 'wine-run: %s did not end within %s s; running it once more in a fresh prefix\n' \
    "$1" "$limit" >&2
  run_once "$@"
  rc=$?
fi
exit $rc
