#!/bin/sh
# data_manager_cases.sh BUILD: the data manager's by-hand cases with the real kivuid of BUILD
# (a linux build directory), run as root (it mounts a ramfs and a tmpfs): a data file removed
# beside its backup, a data folder without user extended attributes, a final save on a full
# disk. Each case uses a fresh machine root below /tmp. What the store reports through syslog
# shows in the system's log (docs/reliability.md).
B=$1
K="$B/kivuid"
fresh() { export KIV_PLATFORM_ROOT=$(mktemp -d /tmp/kivrepro.XXXXXX); "$K" register >/dev/null 2>&1; }
D() { echo "$KIV_PLATFORM_ROOT/drives/c/ProgramData/Tesqua Corporation/Pellamar/UID"; }
echo "== backup without data file"
fresh
for n in a b c; do "$K" add 1 $n 2026-01-01T00:00:00Z | tail -1; done
rm "$(D)/UidTsb.dat"
"$K" check | tail -3; echo "check exit $?"
"$K" add 1 d 2026-01-01T00:00:00Z | tail -1
ls "$(D)"
"$K" list | tr '\n' ' '; echo
echo "== ramfs"
fresh
"$K" where >/dev/null
mkdir -p "$KIV_PLATFORM_ROOT/drives/c/ProgramData/Tesqua Corporation"
mount -t ramfs kivramfs "$KIV_PLATFORM_ROOT/drives/c/ProgramData/Tesqua Corporation"
"$K" add 1 x 2026-01-01T00:00:00Z; echo "add exit $?"
"$K" list; echo "list exit $?"
"$K" count; echo "count exit $?"
stat -c '%a %n' "$(D)" 2>&1
umount "$KIV_PLATFORM_ROOT/drives/c/ProgramData/Tesqua Corporation"
echo "== full disk (the data folder on a tmpfs of 8 MB)"
fresh
"$K" where >/dev/null
T="$KIV_PLATFORM_ROOT/drives/c/ProgramData/Tesqua Corporation"
mkdir -p "$T"
mount -t tmpfs -o size=8m kivfull "$T"
"$K" add 1 first 2026-01-01T00:00:00Z | tail -1
dd if=/dev/zero of="$T/filler" bs=64k 2>/dev/null; sync
"$K" add 1 second 2026-01-01T00:00:00Z; echo "add exit $?"
ls -la "$(D)"
"$K" list | tr '\n' ' '; echo
rm "$T/filler"
printf 'kind\tname\ttime1\ttime2\n' > /tmp/dm_import.tsv
i=0; while [ $i -lt 20000 ]; do printf '1\tname-%d\t2026-01-01T00:00:00Z\t2026-01-01T00:00:00Z\n' $i; i=$((i+1)); done >> /tmp/dm_import.tsv
dd if=/dev/zero of="$T/filler" bs=64k count=100 2>/dev/null
"$K" import /tmp/dm_import.tsv | tail -1; echo "import exit $?"
ls -la "$(D)"
"$K" count
umount "$T"
