#!/bin/sh
# Installs what is missing, builds kelp, starts a private demo MPD with a
# generated library on loopback (queue filled and playing) and runs kelp on
# http://localhost:8080 with the demo sysroot and document root. Ctrl-C
# stops both. Everything the demo writes stays under ./demo-run/.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
# mpc converts tag texts to the locale's character set: a system without a
# UTF-8 locale (a fresh install or container often has none) would show the
# library's UTF-8 names mangled.
[ "$(locale charmap 2>/dev/null)" = UTF-8 ] || export LC_ALL=C.UTF-8
"$top/tools/install.sh"
cmake -S "$top" -B "$top/build" >/dev/null
cmake --build "$top/build" -j "$(nproc)" --target kelp

run="$top/demo-run"
mkdir -p "$run"

kelp_pid=""
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$kelp_pid" ]; then
    kill "$kelp_pid" 2>/dev/null || true
    wait "$kelp_pid" 2>/dev/null || true
  fi
  "$top/tools/mpd_sandbox.sh" stop "$run/mpd"
  echo "demo stopped"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port=$("$top/tools/mpd_sandbox.sh" start "$run/mpd")
echo "demo MPD on 127.0.0.1:$port (log: $run/mpd/mpd.log)"
export MPD_HOST=127.0.0.1 MPD_PORT="$port"
mpc -q clear
mpc -q add albums/Aurora albums/Basalt albums/Cirrus odd "long/Steady Tone.flac"
mpc -q repeat on
mpc -q play

# A fresh copy of the demo sysroot each run (plug-ins, event script, fstab,
# dashboard and document root), with the stand-in systemd-run first on PATH.
docroot="$top/htdocs"
if [ -d "$top/tools/demo/sysroot" ]; then
  rm -rf "$run/sysroot"
  cp -a "$top/tools/demo/sysroot" "$run/sysroot"
  export KELP_SYSROOT="$run/sysroot"
  [ -d "$run/sysroot/var/www" ] && docroot="$run/sysroot/var/www"
  export KELP_DOCROOT="$docroot"
  [ -d "$top/tools/demo/bin" ] && PATH="$top/tools/demo/bin:$PATH"
fi

echo "kelp on http://localhost:8080 (Ctrl-C stops the demo)"
"$top/build/kelp" -w 8080 -h 127.0.0.1 -p "$port" -d "$docroot" &
kelp_pid=$!
wait "$kelp_pid"
