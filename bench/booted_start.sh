#!/bin/sh
# Starts of kelp on a booted systemd, this build's package against a peer
# package (an earlier commit's, built elsewhere) in the same run, and the
# start of the bare binary against nginx.
#
# Run by hand (not part of ctest), after a build:
#   bench/booted_start.sh BUILD_DIR [PEER.deb]
# or: cmake --build build --target bench_booted_start  (no peer)
# Knobs (environment): SAMPLES=20
#
# Each package is installed into its own copy of the cached Debian root of
# the package tests (tests/install/test_root.sh), booted with
# systemd-nspawn, MPD running there; the visitor (kelp_visit) runs in the
# container's network. It prints, as medians of SAMPLES visits:
# - cold: the service stopped, the socket listening; from the connect to
#   the first byte of "/" and to the page's first "state";
# - warm: the same while the service is still up after the previous
#   visit's page has gone (its grace period; a kelp that stops at once is
#   cold again, or caught stopping);
# and the number of service starts for 100 requests spread over 10 s, and
# how many visits got no complete answer (a lost visit is left out of the
# medians).
# Then, with no systemd: from starting the binary (with a NAS entry in its
# fstab) to the first byte of "/", kelp against nginx serving the same
# gzip'd page (bench/nginx_conf.sh), SAMPLES starts each.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
peer=${2:-}
visit=$build/tests/kelp_visit
SAMPLES=${SAMPLES:-20}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelp-bench-booted-XXXXXX")
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "cannot run: $*" >&2; exit 1; }
. "$top/tests/install/test_root.sh"
. "$top/tests/install/container.sh"
trap 'container_stop; rm -rf "$tmp"' EXIT
[ -x "$visit" ] || fail "no $visit (build the kelp_visit target)"
for tool in systemd-nspawn nginx; do
  command -v "$tool" >/dev/null || fail "needs $tool"
done

(cd "$build" && cpack -G DEB -B "$tmp/out") >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log"; fail "cpack"; }
deb=$(ls "$tmp"/out/kelp_*.deb)
base_root

# The service stopped and the socket opened afresh, so that no visit left
# in its queue starts the service again; counts the times the socket was
# found dead (start or trigger limit reached).
died=0
stopped() {
  [ "$(in_ct systemctl is-active kelp.socket 2>/dev/null || true)" = failed ] &&
    died=$((died + 1))
  in_ct systemctl stop kelp.socket kelp.service 2>/dev/null || true
  in_ct systemctl reset-failed kelp.socket kelp.service 2>/dev/null || true
  in_ct systemctl start kelp.socket || fail "kelp.socket does not start"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }

# measure LABEL DEB: one booted container, one package.
measure() {
  root=$tmp/root-$1
  cp -a "$base" "$root"
  cp "$2" "$root/var/tmp/kelp.deb"
  container_prepare "$root"
  container_boot "$root" "$tmp/console-$1.log"
  until_state mpd.service active 20
  in_ct dpkg -i /var/tmp/kelp.deb </dev/null >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg -i $2"; }
  : >"$tmp/cold"
  lost=0
  died=0
  for _ in $(seq 1 "$SAMPLES"); do
    stopped
    sleep 0.2
    visitor page 8080 >>"$tmp/cold" || lost=$((lost + 1))
  done
  visitor page 8080 >/dev/null || true
  : >"$tmp/warm"
  for _ in $(seq 1 "$SAMPLES"); do
    sleep 0.3
    visitor page 8080 >>"$tmp/warm" || lost=$((lost + 1))
  done
  stopped
  before=$(starts)
  t0=$(date +%s%N)
  for i in $(seq 0 99); do
    # Request i goes out 100 ms after request i - 1 was due.
    now=$(date +%s%N)
    wait_ns=$((t0 + i * 100000000 - now))
    [ "$wait_ns" -gt 0 ] && sleep "$(printf '0.%09d' "$wait_ns")"
    visitor get 8080 / 1 >/dev/null || lost=$((lost + 1))
  done
  sleep 1
  stopped
  printf '%-6s cold %6.2f ms first byte %7.2f ms state | warm %6.2f ms %7.2f ms | %3d starts for 100 requests in 10 s | %d of %d visits lost | socket dead %d times\n' \
    "$1" "$(field first_byte_ms <"$tmp/cold" | median)" "$(field state_ms <"$tmp/cold" | median)" \
    "$(field first_byte_ms <"$tmp/warm" | median)" "$(field state_ms <"$tmp/warm" | median)" \
    "$(($(starts) - before))" "$lost" "$((2 * SAMPLES + 100))" "$died"
  container_stop
  rm -rf "$root"
}

echo "== on a booted systemd (median of $SAMPLES)"
measure this "$deb"
[ -z "$peer" ] || measure peer "$peer"

# bare LABEL CMD...: SAMPLES starts of CMD serving port $port.
bare() {
  label=$1
  shift
  : >"$tmp/bare"
  for _ in $(seq 1 "$SAMPLES"); do
    "$visit" spawn "$port" "$@" >>"$tmp/bare" 2>/dev/null || fail "start of $label"
  done
  printf '%-8s %7.2f ms from start to first byte\n' "$label" "$(field first_byte_ms <"$tmp/bare" | median)"
}
echo "== started by hand, no systemd (median of $SAMPLES)"
mkdir -p "$tmp/sysroot/etc" "$tmp/www" "$tmp/nginx/logs" "$tmp/bin"
printf '# NAS Setting\n//nas/music /mnt/nas cifs ro,username=pi,password=secret\n' >"$tmp/sysroot/etc/fstab"
cp -R "$top/htdocs/." "$tmp/www/"
cp -R "$build/generated/gzip/." "$tmp/www/"
port=$((20000 + $$ % 20000))
"$top/bench/nginx_conf.sh" "$tmp/nginx" "$tmp/www" "$port" >"$tmp/nginx/nginx.conf"
bare nginx nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf"
mpd_port=$((port + 1)) # nothing listens: the link stays offline
export KELP_SYSROOT="$tmp/sysroot"
bare this "$build/kelp" -w "127.0.0.1:$port" -p "$mpd_port"
if [ -n "$peer" ]; then
  dpkg-deb -x "$peer" "$tmp/peer"
  bare peer "$tmp/peer/usr/bin/kelp" -w "127.0.0.1:$port" -p "$mpd_port"
fi
