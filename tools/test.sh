#!/bin/sh
# Installs what is missing, builds kelp and runs every test (unit,
# integration against a real MPD, browser tests in headless Chromium).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
# mpc converts tag texts to the locale's character set: a system without a
# UTF-8 locale (a fresh install or container often has none) would show the
# library's UTF-8 names mangled.
[ "$(locale charmap 2>/dev/null)" = UTF-8 ] || export LC_ALL=C.UTF-8
"$top/tools/install.sh"
build="$top/build"
werror=OFF
[ "${CI:-}" = true ] && werror=ON
cmake -S "$top" -B "$build" -DKELP_WERROR=$werror >/dev/null
cmake --build "$build" -j "$(nproc)"
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
