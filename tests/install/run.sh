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
# The README's client, as the README gives it.
awk '/<!-- readme-client begin -->/ { inside = 1; next }
     /<!-- readme-client end -->/ { inside = 0 }
     inside && /^```/ { next }
     inside { print }' "$source/README.md" > "$work/readme_client.cpp"
[ -s "$work/readme_client.cpp" ] || { echo "failed: no client in README.md"; exit 1; }
step configure.log cmake -S "$source/tests/install/client" -B "$work/client" -G Ninja \
     -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$work/prefix" \
     -DREADME_CLIENT="$work/readme_client.cpp"
step build.log cmake --build "$work/client"
# The installed client; then the installed kivuid registers the installed library, the
# README's client adds its record and kivuid finds it.
step client.log sh "$source/cmake/posix-run.sh" "$work/client/installed_client"
cat "$work/client.log"
exec sh "$source/cmake/posix-run.sh" sh -c '
  set -e
  "$1/bin/kivuid" --quiet register
  "$2/readme_client"
  "$1/bin/kivuid" find 7 "order 42" 2012-05-06T07:08:09Z
  "$1/bin/kivuid" --quiet unregister' sh "$work/prefix" "$work/client"
