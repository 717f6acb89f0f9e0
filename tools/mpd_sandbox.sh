#!/bin/sh
# A private MPD on 127.0.0.1 for tests and the demo.
#
#   tools/mpd_sandbox.sh start DIR [--password PW] [--big] [--no-mixer]
#                              [--port PORT] [--music MUSICDIR]
#                              [--max-connections N] [--database FILE]
#                              [--max-playlist-length N]
#   tools/mpd_sandbox.sh stop DIR
#
# start writes DIR/mpd.conf, links DIR/music to the generated library
# (made once per machine by tools/make_library.sh and cached under
# ${TMPDIR:-/tmp}, with its database, scanned once and copied into DIR),
# starts `mpd --no-daemon` in the background (pid in
# DIR/mpd.pid, log in DIR/mpd.log), waits until the database is loaded and
# prints the port on stdout. Without --port a free port is chosen. The two
# null outputs have a software mixer, or none with --no-mixer (MPD then
# reports no volume). --music links DIR/music to MUSICDIR instead of the
# generated library (it must hold at least one song). --max-connections
# sets how many clients MPD admits at once. --database serves a copy of
# FILE (written by make_mpd_db) with an empty music directory (or MUSICDIR,
# for the cover files MPD reads at a request): MPD loads it instead of
# scanning, and fails the start if it discards the file.
# --max-playlist-length raises the queue's limit (MPD's default: 16384).
# stop ends that MPD and waits for it.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
usage() {
  echo "usage: $0 start DIR [--password PW] [--big] [--no-mixer] [--port PORT] [--music MUSICDIR] [--max-connections N] [--database FILE] [--max-playlist-length N] | stop DIR" >&2
  exit 2
}
[ $# -ge 2 ] || usage
action=$1
dir=$2
shift 2

# alive PID: running and not a zombie (MPD is nobody's child once this
# script has exited, and a container's init may never reap it).
alive() {
  kill -0 "$1" 2>/dev/null || return 1
  ! grep -q '^[0-9]* (.*) Z' "/proc/$1/stat" 2>/dev/null
}

stop_mpd() {
  [ -f "$dir/mpd.pid" ] || return 0
  pid=$(cat "$dir/mpd.pid")
  rm -f "$dir/mpd.pid"
  alive "$pid" || return 0
  kill "$pid" 2>/dev/null || return 0
  i=0
  while alive "$pid" && [ $i -lt 100 ]; do
    sleep 0.05
    i=$((i + 1))
  done
  kill -9 "$pid" 2>/dev/null || true
}

if [ "$action" = stop ]; then
  stop_mpd
  exit 0
fi
[ "$action" = start ] || usage

password=""
big=""
port=""
music=""
max_connections=""
database=""
max_playlist_length=""
mixer=software
while [ $# -gt 0 ]; do
  case $1 in
    --password) [ $# -ge 2 ] || usage; password=$2; shift 2 ;;
    --big) big=--big; shift ;;
    --no-mixer) mixer=none; shift ;;
    --port) [ $# -ge 2 ] || usage; port=$2; shift 2 ;;
    --music) [ $# -ge 2 ] || usage; music=$(cd "$2" && pwd); shift 2 ;;
    --max-connections) [ $# -ge 2 ] || usage; max_connections=$2; shift 2 ;;
    --database) [ $# -ge 2 ] || usage; database=$2; shift 2 ;;
    --max-playlist-length) [ $# -ge 2 ] || usage; max_playlist_length=$2; shift 2 ;;
    *) usage ;;
  esac
done

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# The cached library: keyed by the generator's content and its pictures,
# made under a lock into a temporary name and renamed into place, so
# parallel starts share it.
key=$(cat "$here/make_library.sh" "$here"/library/* | sha1sum | cut -c1-12)
cache="${TMPDIR:-/tmp}/kelp-library-$key${big:+-big}"
if [ -n "$database" ]; then
  # Songs that exist only in the database: nothing to scan. A restart
  # keeps the copy MPD already loaded. A music directory given beside it
  # holds what MPD reads at a request (cover files), not the songs.
  if [ -z "$music" ]; then
    mkdir -p "$dir/empty-music"
    music="$dir/empty-music"
  fi
  [ -f "$dir/mpd.db" ] || cp "$database" "$dir/mpd.db"
fi
if [ -z "$music" ] && ! [ -d "$cache/music" ]; then
  (
    flock 9
    if ! [ -d "$cache/music" ]; then
      work="$cache.tmp.$$"
      rm -rf "$work"
      "$here/make_library.sh" "$work" $big
      rm -rf "$cache"
      mv "$work" "$cache"
    fi
  ) 9>"$cache.lock"
fi

ln -sfn "${music:-$cache/music}" "$dir/music"
mkdir -p "$dir/playlists"
# Stored playlists are writable per sandbox; start from the generated ones.
[ -n "$music" ] || [ -n "$(ls -A "$dir/playlists")" ] ||
  cp "$cache/playlists/"*.m3u "$dir/playlists/"
# MPD's configuration strings take backslash escapes.
esc() { printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g'; }

write_conf() {
  {
    printf '%s\n' "music_directory \"$(esc "$dir/music")\""
    printf '%s\n' "playlist_directory \"$(esc "$dir/playlists")\""
    printf '%s\n' "db_file \"$(esc "$dir/mpd.db")\""
    printf '%s\n' "log_file \"$(esc "$dir/mpd.log")\""
    printf '%s\n' "bind_to_address \"127.0.0.1\""
    printf '%s\n' "port \"$1\""
    printf '%s\n' "auto_update \"no\""
    printf '%s\n' "zeroconf_enabled \"no\""
    printf '%s\n' "filesystem_charset \"UTF-8\""
    [ -z "$max_connections" ] ||
      printf '%s\n' "max_connections \"$max_connections\""
    [ -z "$max_playlist_length" ] ||
      printf '%s\n' "max_playlist_length \"$max_playlist_length\""
    if [ -n "$password" ]; then
      printf '%s\n' "password \"$(esc "$password")@read,add,control,admin\""
      printf '%s\n' "default_permissions \"\""
    fi
    printf '%s\n' 'audio_output {'
    printf '%s\n' '  type "null"'
    printf '%s\n' '  name "Null A"'
    printf '%s\n' "  mixer_type \"$mixer\""
    printf '%s\n' '}'
    printf '%s\n' 'audio_output {'
    printf '%s\n' '  type "null"'
    printf '%s\n' '  name "Null \"B\\ out"'
    printf '%s\n' "  mixer_type \"$mixer\""
    printf '%s\n' '}'
  } >"$dir/mpd.conf"
}

mpc_q() {
  q_port=$1
  shift
  if [ -n "$password" ]; then
    MPD_HOST="$password@127.0.0.1" MPD_PORT=$q_port timeout 5 mpc "$@"
  else
    MPD_HOST=127.0.0.1 MPD_PORT=$q_port timeout 5 mpc "$@"
  fi
}

# own_port PORT: whether this sandbox's MPD is the one listening on PORT
# (taken as so where ss cannot tell).
own_port() {
  command -v ss >/dev/null || return 0
  listeners=$(ss -Hltnp "sport = :$1" 2>/dev/null) || return 0
  printf '%s\n' "$listeners" | grep -q "pid=$pid,"
}

# try PORT: starts MPD on PORT; 0 once it answers, 1 if it exited early
# (the port was taken), 2 if it runs but never answered.
try_port() {
  write_conf "$1"
  : >"$dir/mpd.log"
  # MPD's own output goes to its log file; keep the terminal quiet.
  mpd --no-daemon "$dir/mpd.conf" >>"$dir/mpd.out" 2>&1 </dev/null &
  echo $! >"$dir/mpd.pid"
  pid=$!
  i=0
  while [ $i -lt 200 ]; do
    alive "$pid" || { rm -f "$dir/mpd.pid"; return 1; }
    if mpc_q "$1" status >/dev/null 2>&1; then
      # The answer may come from another MPD already on the port, while
      # this one fails to bind: then the port counts as taken.
      own_port "$1" && return 0
      stop_mpd
      return 1
    fi
    sleep 0.05
    i=$((i + 1))
  done
  stop_mpd
  return 2
}

# Port reservations: a sandbox keeps its port while its directory exists,
# also while its MPD is stopped, so that a test that stopped MPD on purpose
# never finds another test's MPD there. A reservation whose directory is
# gone is free again.
ports="${TMPDIR:-/tmp}/kelp-sandbox-ports"
mkdir -p "$ports"
reserve() {
  r="$ports/$1"
  if mkdir "$r" 2>/dev/null; then
    printf '%s\n' "$dir" >"$r/owner"
    return 0
  fi
  owner=$(cat "$r/owner" 2>/dev/null || true)
  [ "$owner" = "$dir" ] && return 0
  if [ -n "$owner" ] && ! [ -d "$owner" ]; then
    rm -rf "$r"
    if mkdir "$r" 2>/dev/null; then
      printf '%s\n' "$dir" >"$r/owner"
      return 0
    fi
  fi
  return 1
}
release() { rm -rf "${ports:?}/$1"; }

# The generated library's database, scanned once per cache and copied into
# every sandbox. MPD scans at the idle CPU priority: on a busy machine a
# scan of its own in every sandbox waits for the machine to go quiet, for
# minutes. The scan runs in a sandbox of its own (KELP_SANDBOX_SCAN set)
# and is kept once MPD has written all of it.
if [ -z "$music" ] && [ -z "${KELP_SANDBOX_SCAN:-}" ] &&
   ! [ -f "$cache/mpd.db" ]; then
  (
    flock 9
    if ! [ -f "$cache/mpd.db" ]; then
      scan="$cache.scan.$$"
      rm -rf "$scan"
      # (Not holding the lock: the scanning MPD would keep it.)
      scan_port=$(KELP_SANDBOX_SCAN=1 "$here/mpd_sandbox.sh" start "$scan" $big 9>&-)
      songs=$(MPD_HOST=127.0.0.1 MPD_PORT=$scan_port timeout 5 mpc stats | sed -n 's/^Songs: *//p')
      i=0
      until [ -n "$songs" ] && [ "$(gzip -dcf "$scan/mpd.db" 2>/dev/null |
              grep -c '^song_begin: ')" = "$songs" ]; do
        i=$((i + 1))
        [ $i -lt 600 ] || { echo "mpd_sandbox: MPD never saved its database" >&2; exit 1; }
        sleep 0.1
      done
      "$here/mpd_sandbox.sh" stop "$scan"
      cp "$scan/mpd.db" "$cache/mpd.db.tmp.$$"
      mv "$cache/mpd.db.tmp.$$" "$cache/mpd.db"
      rm -rf "$scan"
    fi
  ) 9>"$cache.lock"
fi
[ -n "$music" ] || [ -n "${KELP_SANDBOX_SCAN:-}" ] || [ -f "$dir/mpd.db" ] ||
  cp "$cache/mpd.db" "$dir/mpd.db"

stop_mpd
started=no
if [ -n "$port" ]; then
  # A restart on a known port: the port may need a moment to come free.
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    rc=0
    try_port "$port" || rc=$?
    [ $rc = 0 ] && started=yes
    [ $rc = 1 ] || break
    sleep 0.2
  done
else
  # Below the kernel's range for ephemeral ports, so that no outgoing
  # connection or port-0 listener of a parallel test holds it.
  for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
    port=$(shuf -i 20000-32767 -n 1)
    reserve "$port" || continue
    # (ss may be missing; MPD's failing bind is caught below anyway.)
    if command -v ss >/dev/null && ss -Hltn "sport = :$port" | grep -q .; then
      release "$port"
      continue
    fi
    rc=0
    try_port "$port" || rc=$?
    [ $rc = 0 ] && started=yes
    [ $rc = 1 ] && { release "$port"; continue; }
    break
  done
fi
if [ $started = no ]; then
  echo "mpd_sandbox: MPD did not start; see $dir/mpd.log" >&2
  exit 1
fi

# Wait for the scan of a fresh database (a second or so; at most 60 s):
# until MPD reports songs and no update job is running.
scanned() {
  mpc_q "$port" stats 2>/dev/null | grep -Eq '^Songs: +[1-9]' &&
    ! mpc_q "$port" status 2>/dev/null | grep -q '^Updating DB'
}
i=0
until scanned; do
  if [ -n "$database" ] && grep -q 'discarding database' "$dir/mpd.out" "$dir/mpd.log" 2>/dev/null; then
    echo "mpd_sandbox: MPD discarded $database; see $dir/mpd.out" >&2
    exit 1
  fi
  i=$((i + 1))
  [ $i -lt 600 ] || { echo "mpd_sandbox: database update timed out" >&2; exit 1; }
  sleep 0.1
done
echo "$port"
