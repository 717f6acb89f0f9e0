#!/bin/sh
# The packages for the Raspberry Pi, cross-built through the toolchain files
# in cmake/: arm64 in build-arm64/, armhf (ARMv7) in build-armhf/. Each is
# made into its Debian package (build-ARCH/kelp_<version>_ARCH.deb) and
# checked like the native one (tests/install/package.sh: control fields,
# files, lintian). The arm64 build's unit and integration tests then run
# under qemu-user-static, against an MPD of this machine, with kelp itself
# emulated too; armhf is built and packaged only.
#
#   tools/test_cross.sh [--unit] [ctest arguments]
#   tools/test_cross.sh --build
#
# --unit runs the arm64 unit tests only; --build only builds both trees
# (tools/test.sh does that while the native tests run). Installs what is
# missing first.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
# As in tools/test.sh: mpc shows the library's UTF-8 names only in a UTF-8
# locale.
[ "$(locale charmap 2>/dev/null)" = UTF-8 ] || export LC_ALL=C.UTF-8
"$top/tools/install.sh"
unit_only=false
build_only=false
case "${1:-}" in
  --unit) unit_only=true; shift ;;
  --build) build_only=true; shift ;;
esac
werror=OFF
[ "${CI:-}" = true ] && werror=ON
jobs=$(nproc)

status=0
for target in arm64:aarch64-linux-gnu armhf:arm-linux-gnueabihf; do
  arch=${target%%:*}
  build="$top/build-$arch"
  tests=OFF
  [ "$arch" = arm64 ] && tests=ON
  echo "== $arch: build and package =="
  cmake -S "$top" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/${target#*:}.cmake" \
        -DKELP_WERROR=$werror -DKELP_TESTS=$tests -DKELP_BENCH=OFF >/dev/null
  cmake --build "$build" -j "$jobs"
  $build_only && continue
  (cd "$build" && cpack -G DEB >/dev/null)
  sh "$top/tests/install/package.sh" "$build" "$arch" || status=1
  size=$(mktemp)
  "${target#*:}-strip" -o "$size" "$build/kelp"
  echo "$arch: stripped kelp $(stat -c %s "$size") bytes"
  rm -f "$size"
done

$build_only && exit 0

echo "== arm64 tests under emulation =="
# The tests that write their MPD database with make_mpd_db stay out: that
# tool is built for the target too, and the host cannot run it. The
# memory test stays out as well: under emulation the resident size it
# measures is mostly the emulator's own translated code, which grows.
select="-E library_|listings_large|link_builders|output_memory"
$unit_only && select="-R ^unit$"
# shellcheck disable=SC2086
(cd "$top/build-arm64" && ctest --output-on-failure -j "$jobs" $select "$@") || status=1
exit $status
