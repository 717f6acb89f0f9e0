#!/bin/sh
# Installs what is missing, builds kelp, starts a private demo MPD with a
# generated library on loopback (queue filled and playing) and runs kelp on
# the web port with the demo sysroot and document root. Ctrl-C stops both.
# Everything the demo writes stays under ./demo-run/.
#
#   tools/run_demo.sh [PORT]     (or KELP_DEMO_PORT=PORT; default 8080)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
web_port=${1:-${KELP_DEMO_PORT:-8080}}
case $web_port in
  '' | *[!0-9]*) echo "usage: $0 [PORT]  (a port number, default 8080)" >&2; exit 2 ;;
esac
if [ "$web_port" -lt 1 ] || [ "$web_port" -gt 65535 ]; then
  echo "$0: port $web_port is not between 1 and 65535" >&2
  exit 2
fi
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

echo "kelp on port $web_port: open http://localhost:$web_port/ in a browser"
echo "(from another machine: http://$(hostname):$web_port/). Ctrl-C stops the demo."
"$top/build/kelp" -w "$web_port" -h 127.0.0.1 -p "$port" -d "$docroot" &
kelp_pid=$!
wait "$kelp_pid"
