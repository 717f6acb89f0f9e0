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

# The release tests leave much of the CPU idle (most of them wait for MPD,
# for kelp's pushes or for time limits), so the sanitized build and then
# the cross builds run meanwhile, at the lowest priority: they take only
# what the tests leave (the cross builds go on during the sanitized
# tests). Their output follows the tests'.
san_log="$build/sanitized-build.log"
cross_log="$build/cross-builds.log"
san_status="$build/sanitized-build.status"
rm -f "$san_status"
(
  built=0
  nice -n 19 cmake --build "$san" -j "$jobs" >"$san_log" 2>&1 || built=$?
  echo $built >"$san_status"
  [ $built = 0 ] || exit 1
  nice -n 19 "$top/tools/test_cross.sh" --build >"$cross_log" 2>&1
) &
builds=$!

# Most tests wait rather than compute, so ctest runs four per core, but
# never more than 16 at once: beyond that, the tests that watch MPD's
# timing (a frozen MPD, a skip back) were seen to miss it. The ones that
# keep a core busy (the browser tests' Chromium, the install tests, the
# unit tests) count as four each (tests/CMakeLists.txt).
at_once=$((jobs * 4))
[ $at_once -le 16 ] || at_once=16
run_tests() {
  dir=$1
  shift
  (cd "$dir" && ctest --output-on-failure -j $at_once "$@")
}

# Both runs go ahead even when the first fails, so that one run shows
# every failure; the status is that of the worse.
status=0
echo "== release build =="
run_tests "$build" "$@" || status=1
echo "== sanitized build: build =="
# alive PID: running and not a zombie.
alive() {
  kill -0 "$1" 2>/dev/null && ! grep -q '^[0-9]* (.*) Z' "/proc/$1/stat" 2>/dev/null
}
while ! [ -s "$san_status" ] && alive $builds; do sleep 1; done
cat "$san_log"
[ "$(cat "$san_status" 2>/dev/null)" = 0 ] || exit 1
echo "== sanitized build =="
run_tests "$san" "$@" || status=1
echo "== cross builds =="
built=0
wait $builds || built=$?
cat "$cross_log"
[ $built = 0 ] || exit 1
"$top/tools/test_cross.sh" "$@" || status=1
exit $status
