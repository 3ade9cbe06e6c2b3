#!/bin/sh
# run.sh BUILD SOURCE WORK CXX: installs BUILD into WORK/prefix, builds the client project
# against it with CXX, and runs the client in a private machine root. A failing step prints
# its output.
set -eu
build=$1 source=$2 work=$3 cxx=$4
rm -rf "$work"
mkdir -p "$work"
step() {
  log=$1
  shift
  "$@" > "$work/$log" 2>&1 || { echo "failed: $*"; cat "$work/$log"; exit 1; }
}
step install.log cmake --install "$build" --prefix "$work/prefix"
step configure.log cmake -S "$source/tests/install/client" -B "$work/client" -G Ninja \
     -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$work/prefix"
step build.log cmake --build "$work/client"
exec sh "$source/cmake/posix-run.sh" "$work/client/installed_client"
