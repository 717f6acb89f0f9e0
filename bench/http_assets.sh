#!/bin/sh
# Asset throughput of kelp against nginx, measured in the same run.
#
# Run by hand (not part of ctest), after a build:
#   bench/http_assets.sh [path/to/kelp]        (default: build/kelp)
# or through CMake:
#   cmake --build build --target bench_http_assets
# Knobs (environment): ROUNDS=5 DURATION=5 CONNECTIONS=32 THREADS=2
#   PATHS="/index.html /js/jquery-1.10.2.min.js"
#   MODES="plain gzip revalidate"
#
# kelp answers the paths from its compiled-in bundle; nginx (configured by
# bench/nginx_conf.sh: one worker, keep-alive, sendfile on, access_log off,
# a private prefix in a temporary directory) serves copies of the same
# files from htdocs/, with gzip_static over the same gzip copies that the
# build embedded in kelp (build/generated/gzip), ETags and Cache-Control:
# no-cache. Each path is
# measured in each mode: "plain" sends no Accept-Encoding (kelp's chunked
# answer), "gzip" sends Accept-Encoding: gzip (the compressed copy),
# "revalidate" adds If-None-Match with the server's own tag for that copy
# (a 304 without a body). wrk drives each server in turn on loopback,
# alternating which goes first in each round, and the script prints the
# median requests/second of each and the ratio kelp/nginx per path and
# mode. Servers run on CPU 0 and wrk on the other CPUs when taskset and at
# least 3 CPUs are there.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
kelp=${1:-$top/build/kelp}
gzip_copies=$(dirname "$kelp")/generated/gzip
ROUNDS=${ROUNDS:-5}
DURATION=${DURATION:-5}
CONNECTIONS=${CONNECTIONS:-32}
THREADS=${THREADS:-2}
PATHS=${PATHS:-"/index.html /js/jquery-1.10.2.min.js"}
MODES=${MODES:-"plain gzip revalidate"}

for tool in nginx wrk curl; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
[ -x "$kelp" ] || { echo "no kelp binary at $kelp" >&2; exit 1; }
[ -d "$gzip_copies" ] || { echo "no gzip copies at $gzip_copies" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kelp-bench-XXXXXX")
kelp_pid=""
nginx_pid=""
cleanup() {
  [ -n "$kelp_pid" ] && kill "$kelp_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

server_cpu=""
load_cpus=""
if command -v taskset >/dev/null && [ "$(nproc)" -ge 3 ]; then
  server_cpu="taskset -c 0"
  load_cpus="taskset -c 1-$(($(nproc) - 1))"
fi

# Same files for both: nginx serves copies of htdocs/ and, beside each,
# the gzip copy that kelp has compiled in.
mkdir -p "$work/www" "$work/sysroot" "$work/bin" "$work/nginx/logs"
cp -R "$top/htdocs/." "$work/www/"
cp -R "$gzip_copies/." "$work/www/"
# kelp asks systemd to stop it between rounds when no client is left; here
# that request must do nothing.
printf '#!/bin/sh\nexit 0\n' > "$work/bin/systemd-run"
chmod 755 "$work/bin/systemd-run"

port_taken() {
  # Anything but "could not connect" (curl's 7) means something listens
  # there, whether or not it speaks HTTP.
  rc=0
  curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$1/" || rc=$?
  [ "$rc" != 7 ]
}

pick_port() {
  p=$(( 20000 + ($$ * 13 + $1 * 977) % 40000 ))
  while port_taken "$p"; do p=$((p + 1)); done
  echo "$p"
}

wait_ready() { # port
  i=0
  until curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$1/index.html"; do
    i=$((i + 1))
    [ "$i" -lt 100 ] || return 1
    sleep 0.05
  done
}

kelp_port=$(pick_port 1)
nginx_port=$(pick_port 2)
[ "$nginx_port" != "$kelp_port" ] || nginx_port=$((kelp_port + 1))
mpd_port=$(pick_port 3)  # nothing listens: kelp's MPD link stays offline

"$top/bench/nginx_conf.sh" "$work/nginx" "$work/www" "$nginx_port" > "$work/nginx/nginx.conf"

# shellcheck disable=SC2086
$server_cpu nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" \
  2>"$work/nginx/logs/stderr.log" &
nginx_pid=$!
# shellcheck disable=SC2086
PATH="$work/bin:$PATH" KELP_SYSROOT="$work/sysroot" $server_cpu "$kelp" \
  -w "127.0.0.1:$kelp_port" -p "$mpd_port" -d "$work/www" \
  >"$work/kelp.out" 2>"$work/kelp.err" &
kelp_pid=$!

wait_ready "$nginx_port" || { echo "nginx did not start:" >&2; cat "$work/nginx/logs/"* >&2; exit 1; }
wait_ready "$kelp_port" || { echo "kelp did not start:" >&2; cat "$work/kelp.err" >&2; exit 1; }

# Both must serve the same bytes, or the comparison means nothing.
same_answer() { # path curl-options...
  path=$1
  shift
  curl -sf "$@" "http://127.0.0.1:$kelp_port$path" -o "$work/kelp.body" ||
    { echo "kelp does not answer $path" >&2; exit 1; }
  curl -sf "$@" "http://127.0.0.1:$nginx_port$path" -o "$work/nginx.body" ||
    { echo "nginx does not answer $path" >&2; cat "$work/nginx/logs/"* >&2; exit 1; }
  if ! cmp -s "$work/kelp.body" "$work/nginx.body"; then
    echo "kelp and nginx answer $path differently ($*)" >&2
    exit 1
  fi
}
for path in $PATHS; do
  same_answer "$path"
  same_answer "$path" -H "Accept-Encoding: gzip"
  [ -f "$gzip_copies$path.gz" ] && cmp -s "$work/kelp.body" "$gzip_copies$path.gz" ||
    { echo "the gzip answer for $path is not the gzip copy" >&2; exit 1; }
done

# Both in the same form: show the headers of each one's gzip answer.
for server in kelp nginx; do
  if [ "$server" = kelp ]; then port=$kelp_port; else port=$nginx_port; fi
  echo "$server, GET /index.html with Accept-Encoding: gzip:"
  curl -s -o /dev/null -D - -H "Accept-Encoding: gzip" "http://127.0.0.1:$port/index.html" |
    tr -d '\r' | sed -n 's/^./  &/p'
done

# The server's own tag for the gzip copy of a path.
etag_of() { # port path
  curl -s -o /dev/null -D - -H "Accept-Encoding: gzip" "http://127.0.0.1:$1$2" |
    tr -d '\r' | awk 'tolower($1) == "etag:" { print $2 }'
}

# Requests/second of one run. A run with socket errors or error answers
# (wrk counts 4xx and 5xx) is reported; revalidation first checks that the
# server answers its tag with 304.
run_wrk() { # mode port path
  mode=$1 port=$2 path=$3
  set --
  case $mode in
  gzip) set -- -H "Accept-Encoding: gzip" ;;
  revalidate)
    tag=$(etag_of "$port" "$path")
    [ -n "$tag" ] || { echo "no ETag from port $port for $path" >&2; exit 1; }
    set -- -H "Accept-Encoding: gzip" -H "If-None-Match: $tag"
    status=$(curl -s -o /dev/null -w '%{http_code}' "$@" "http://127.0.0.1:$port$path")
    [ "$status" = 304 ] || { echo "port $port answers $status to its own tag for $path" >&2; exit 1; } ;;
  esac
  # shellcheck disable=SC2086
  out=$($load_cpus wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" "$@" \
    "http://127.0.0.1:$port$path")
  case $out in
  *"Non-2xx"* | *"Socket errors"*)
    echo "$out" | grep -E "Non-2xx|Socket errors" | sed "s|^|  warning ($port$path, $mode): |" >&2 ;;
  esac
  echo "$out" | awk '/^Requests\/sec:/ { print $2 }'
}

median() { # numbers on stdin
  sort -n | awk '{ v[NR] = $1 } END {
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

echo "kelp/nginx asset throughput: $ROUNDS rounds x ${DURATION}s, $CONNECTIONS connections, $THREADS wrk threads"
: > "$work/summary"
for mode in $MODES; do
  for path in $PATHS; do
    : > "$work/kelp.rps"
    : > "$work/nginx.rps"
    round=1
    while [ "$round" -le "$ROUNDS" ]; do
      if [ $((round % 2)) = 1 ]; then order="kelp nginx"; else order="nginx kelp"; fi
      for server in $order; do
        if [ "$server" = kelp ]; then port=$kelp_port; else port=$nginx_port; fi
        rps=$(run_wrk "$mode" "$port" "$path")
        echo "$rps" >> "$work/$server.rps"
        printf '  round %d %-5s %-10s %-28s %12s req/s\n' "$round" "$server" "$mode" "$path" "$rps"
      done
      round=$((round + 1))
    done
    k=$(median < "$work/kelp.rps")
    n=$(median < "$work/nginx.rps")
    ratio=$(awk -v k="$k" -v n="$n" 'BEGIN { printf "%.2f", (n > 0 ? k / n : 0) }')
    printf '%-10s %-28s kelp %12.0f req/s  nginx %12.0f req/s  kelp/nginx %s\n' \
      "$mode" "$path" "$k" "$n" "$ratio" | tee -a "$work/summary"
  done
done
echo "summary:"
cat "$work/summary"
kill -0 "$kelp_pid" 2>/dev/null || { echo "kelp died during the run" >&2; exit 1; }
