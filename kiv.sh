#!/usr/bin/env bash
# kiv.sh: the one entry point for building and testing on a Debian machine.
#
#   ./kiv.sh build   install what is missing, then build the linux and win64 targets
#   ./kiv.sh test    install what is missing, build the product once outside the presets
#                    (Release, warnings as errors), then build and run every test:
#                    linux, linux-asan, linux-tsan natively, the fuzz targets
#                    (linux-fuzz, bounded runs) and win64 under wine64
#   ./kiv.sh bench   build the linux target and run the benchmarks on one core
#   ./kiv.sh demo    build kivuid and the library (nothing else), register the library and show
#                    the store at work with kivuid, in a scratch machine root below build/
#                    (--machine: the real one)
#   ./kiv.sh --help  this text
#   KIV_JOBS=N limits the parallel build and test jobs (default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(cmake ninja-build g++ googletest libgtest-dev libgmock-dev libbenchmark-dev
          g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 libwine-dev
          clang libclang-rt-14-dev tzdata libsqlite3-dev)

install_missing() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages. Install them with:" >&2
    echo "  sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
}

jobs() { echo "${KIV_JOBS:-$(nproc 2>/dev/null || echo 2)}"; }

# build_preset PRESET [TARGET...]: the whole preset, or only the targets named.
build_preset() {
  local preset=$1
  shift
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(jobs)" ${1:+--target "$@"}
}

# The project as someone builds it outside the presets: Release (-O3), warnings as errors, the
# product alone (the presets build and run the tests). Build only: it fails on a warning.
build_outside_presets() {
  echo "=== build outside the presets: Release, -O3, warnings as errors"
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_WERROR=ON \
        -DKIV_BUILD_TESTS=OFF >/dev/null
  cmake --build build/release -j "$(jobs)"
}

test_preset() {
  echo "=== tests: $1"
  ctest --preset "$1" -j "$(jobs)"
}

# Two processes share records through the store: one adds, another finds; a watch sees each
# change; a delete and a restore; then check reads the data file.
demo() {
  install_missing
  build_preset linux kivuid KivUidTsbIf64
  if [ "${1:-}" != "--machine" ]; then
    export KIV_PLATFORM_ROOT="$PWD/build/demo-root"
    rm -rf "$KIV_PLATFORM_ROOT"
  fi
  local k=build/linux/kivuid
  echo "machine root: ${KIV_PLATFORM_ROOT:-/var/lib/kivuidtsb}"
  set -x
  "$k" register
  "$k" watch --interval 200 &
  demo_watcher=$!
  trap 'kill "$demo_watcher" 2>/dev/null || true' EXIT
  "$k" add 7 photo 2012-05-06T07:08:09Z
  "$k" find 7 photo 2012-05-06T07:08:09Z
  "$k" delete 1
  "$k" restore 1
  "$k" list --long
  sleep 1; kill "$demo_watcher"; wait "$demo_watcher" || true
  "$k" check
  "$k" where
}

case "${1:-}" in
  build)
    install_missing
    build_preset linux
    build_preset win64
    ;;
  test)
    install_missing
    build_outside_presets
    failed=()
    for preset in linux linux-asan linux-tsan linux-fuzz win64; do
      build_preset "$preset"
      test_preset "$preset" || failed+=("$preset")
    done
    if [ ${#failed[@]} -ne 0 ]; then
      echo "FAILED: tests of ${failed[*]}" >&2
      exit 1
    fi
    echo "All tests passed on linux, linux-asan, linux-tsan, linux-fuzz and win64."
    ;;
  demo)
    demo "${@:2}"
    ;;
  bench)
    install_missing
    build_preset linux
    sh cmake/posix-run.sh taskset -c 0 build/linux/bench/kiv_bench "${@:2}"
    ;;
  -h|--help|help)
    sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'
    ;;
  *)
    sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
