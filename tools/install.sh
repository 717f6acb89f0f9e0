#!/bin/sh
# Installs what kelp needs to build, run and test, and stages the browser
# libraries. Safe to run again: it installs only what is missing.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)

# The libraries that kelp and its tests build against: installed for this
# machine and, as Debian's multiarch packages, for the Raspberry Pi's
# architectures, whose packages are cross-built here (tools/test_cross.sh).
# Headers that are the same for every architecture (nlohmann-json3-dev)
# serve all builds and go into the list after it.
libraries="libboost-dev libmpdclient-dev libsystemd-dev libturbojpeg0-dev
libpng-dev libicu-dev zlib1g-dev libgtest-dev"
packages="build-essential cmake pkg-config patch $libraries nlohmann-json3-dev
systemd googletest mpd mpc sox flac chromium nginx-light wrk curl procps
ca-certificates
dpkg-dev lintian debootstrap systemd-container man-db"

# The cross compilers, the user-mode emulator that runs the arm64 tests, and
# the Pi's libraries (libc6:arm64 holds the dynamic loader the emulator uses).
cross_arches="arm64 armhf"
packages="$packages crossbuild-essential-arm64 crossbuild-essential-armhf
qemu-user-static"
for a in $cross_arches; do
  packages="$packages libc6:$a"
  for p in $libraries; do
    packages="$packages $p:$a"
  done
done
for a in $cross_arches; do
  dpkg --print-foreign-architectures | grep -qx "$a" || {
    echo "adding the architecture $a"
    dpkg --add-architecture "$a"
  }
done

missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" ||
    missing="$missing $p"
done
# Node.js may come from another packaging that bundles npm; only a machine
# without either gets Debian's.
command -v node >/dev/null 2>&1 || missing="$missing nodejs"
command -v npm >/dev/null 2>&1 || missing="$missing npm"
if [ -n "$missing" ]; then
  echo "installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  # shellcheck disable=SC2086
  apt-get install -y --no-install-recommends $missing
fi

cd "$top"
# Exact versions from package-lock.json; skip when already in place.
if ! [ -f node_modules/.package-lock.json ] ||
   ! cmp -s package-lock.json node_modules/.kelp-lock; then
  npm ci --no-audit --no-fund
  cp package-lock.json node_modules/.kelp-lock
fi
tools/stage_libs.sh
