#!/bin/sh
# Installs what is missing, builds kelp twice and runs the tests: the
# release build in build/ runs every test (unit, integration against a real
# MPD, browser tests in headless Chromium); a build with AddressSanitizer,
# LeakSanitizer and UBSan in build-san/ runs the unit and integration tests
# again. Then the packages for the Raspberry Pi are cross-built and checked,
# and the arm64 build's unit and integration tests run under emulation
# (tools/test_cross.sh). Extra arguments go to every ctest run (e.g. -R unit).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
# mpc converts tag texts to the locale's character set: a system without a
# UTF-8 locale (a fresh install or container often has none) would show the
# library's UTF-8 names mangled.
[ "$(locale charmap 2>/dev/null)" = UTF-8 ] || export LC_ALL=C.UTF-8
"$top/tools/install.sh"
build="$top/build"
san="$top/build-san"
werror=OFF
[ "${CI:-}" = true ] && werror=ON
jobs=$(nproc)
cmake -S "$top" -B "$build" -DKELP_WERROR=$werror >/dev/null
cmake -S "$top" -B "$san" -DKELP_WERROR=$werror -DKELP_SANITIZE=ON \
      -DKELP_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs"
cmake --build "$san" -j "$jobs"

# Both runs go ahead even when the first fails, so that one run shows
# every failure; the status is that of the worse.
status=0
echo "== release build =="
(cd "$build" && ctest --output-on-failure -j "$jobs" "$@") || status=1
echo "== sanitized build =="
(cd "$san" && ctest --output-on-failure -j "$jobs" "$@") || status=1
"$top/tools/test_cross.sh" "$@" || status=1
exit $status
