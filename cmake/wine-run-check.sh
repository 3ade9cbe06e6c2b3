#!/bin/sh
# wine-run-check.sh RUNNER TEMPLATE CRASHER
# Checks what wine-run.sh tells of a run: a program that wine could not start is "never
# reached its main", one that ran and failed is "failed" with its exit status passed on, one
# that crashed after it ran a thread (CRASHER; wine gives it status 0) failed, and a program
# that succeeds gets no message of the runner.
set -u
runner=$1 template=$2 crasher=$3
status=0
check() {
  if ! eval "$2"; then
    echo "wine-run-check: $1" >&2
    printf '%s\n' "$out" | sed 's/^/  | /' >&2
    status=1
  fi
}
out=$(sh "$runner" "$template" 'C:\windows\nosuch.exe' 2>&1)
rc=$?
check "a program that cannot start fails (status $rc)" '[ $rc -ne 0 ]'
check "a program that cannot start is told as never reaching its main" \
      'printf "%s\n" "$out" | grep -qF "wine-run: C:\\windows\\nosuch.exe printed nothing: it never reached its main"'
out=$(sh "$runner" "$template" 'C:\windows\system32\cmd.exe' /c "echo ran & exit 3" 2>&1)
rc=$?
check "a failing program's status is passed on (status $rc)" '[ $rc -eq 3 ]'
check "a failing program that printed is told as failed, with its status" \
      'printf "%s\n" "$out" | grep -qF "wine-run: C:\\windows\\system32\\cmd.exe failed: wine'"'"'s exit status 3"'
check "a failing program that printed is not told as never reaching its main" \
      '! printf "%s\n" "$out" | grep -q "never reached"'
out=$(sh "$runner" "$template" "$crasher" 2>&1)
rc=$?
check "a program that crashed after it ran a thread fails (status $rc)" '[ $rc -ne 0 ]'
check "a program that crashed is told as crashed" \
      'printf "%s\n" "$out" | grep -q "^wine-run: .* crashed (an unhandled exception)"'
out=$(sh "$runner" "$template" 'C:\windows\system32\cmd.exe' /c "echo ran" 2>&1)
rc=$?
check "a program that succeeds gives status 0 (status $rc)" '[ $rc -eq 0 ]'
check "a program that succeeds gets no message of the runner" '! printf "%s\n" "$out" | grep -q "^wine-run:"'
[ $status -eq 0 ] && echo "wine-run-check: every case as expected"
exit $status
