#!/bin/sh
# Installs what is missing, builds kelp and runs every test (unit,
# integration against a real MPD, browser tests in headless Chromium).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/install.sh"
build="$top/build"
werror=OFF
[ "${CI:-}" = true ] && werror=ON
cmake -S "$top" -B "$build" -DKELP_WERROR=$werror >/dev/null
cmake --build "$build" -j "$(nproc)"
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
