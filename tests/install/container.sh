# A booted Debian root for the package's tests and benchmarks: MPD set up
# as the appliance runs it, systemd-nspawn -b with a private network (no
# system bus or systemd is needed on this side), and helpers that drive
# the container from outside with nsenter. Sourced; needs fail and skip.
#
#   container_prepare ROOT   MPD with a null output, enabled at boot
#   container_boot ROOT LOG  boots it (console to LOG); sets $nspawn and
#                            $leader (its init), or skips (77) saying why
#                            the container could not boot
#   container_stop           powers it off and ends systemd-nspawn
#   in_ct CMD...             runs CMD in the container
#   visitor ARGS...          runs $visit (kelp_visit) in its network
#   is enabled|active UNIT STATE WHEN, until_state UNIT STATE SECONDS,
#   no_failed_units WHEN, starts (of kelp.service this boot)
nspawn=""
leader=""

container_prepare() {
  cat >"$1/etc/mpd.conf" <<'CONF'
music_directory "/var/lib/mpd/music"
playlist_directory "/var/lib/mpd/playlists"
db_file "/var/lib/mpd/tag_cache"
state_file "/var/lib/mpd/state"
user "mpd"
bind_to_address "127.0.0.1"
port "6600"
audio_output {
  type "null"
  name "null"
}
CONF
  ln -sf /lib/systemd/system/mpd.service \
    "$1/etc/systemd/system/multi-user.target.wants/mpd.service"
}

container_boot() {
  systemd-nspawn -b -D "$1" --register=no --keep-unit --private-network \
    >"$2" 2>&1 </dev/null &
  nspawn=$!
  for _ in $(seq 1 100); do
    leader=$(ps -o pid= --ppid "$nspawn" 2>/dev/null | head -n 1 | tr -d ' ')
    [ -n "$leader" ] && break
    kill -0 "$nspawn" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$leader" ] ||
    { tail -5 "$2" >&2; skip "systemd-nspawn -b did not start the container's init"; }
  # Until the container's systemd answers at all it reads "offline".
  state=offline
  for _ in $(seq 1 600); do
    state=$(in_ct systemctl is-system-running 2>/dev/null || true)
    case $state in running | degraded | maintenance | stopping) break ;; esac
    kill -0 "$nspawn" 2>/dev/null || break
    sleep 0.1
  done
  case $state in
    running) ;;
    degraded)
      # Booted, with a unit of the base system failed (a busy machine can
      # time one out): said, and cleared so that later checks see kelp's.
      echo "note: failed at boot: $(in_ct systemctl list-units --failed --plain --no-legend --no-pager | tr '\n' ' ')"
      in_ct systemctl reset-failed ;;
    *)
      in_ct systemctl --failed --no-pager >&2 || true
      tail -5 "$2" >&2
      skip "the booted container's systemd reports \"$state\", not running" ;;
  esac
}

container_stop() {
  [ -n "$nspawn" ] || return 0
  if [ -n "$leader" ] && kill -0 "$nspawn" 2>/dev/null; then
    in_ct systemctl poweroff >/dev/null 2>&1 || true
    for _ in $(seq 1 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
  fi
  kill "$nspawn" 2>/dev/null || true
  wait "$nspawn" 2>/dev/null || true
  nspawn=""
  leader=""
}

in_ct() {
  nsenter --all -t "$leader" /usr/bin/env -i \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
visitor() { nsenter -t "$leader" -n "$visit" "$@"; }
is() {
  [ "$(in_ct systemctl "is-$1" "$2" 2>/dev/null || true)" = "$3" ] || fail "$2 is not $3 ($4)"
}
until_state() {
  for _ in $(seq 1 $(($3 * 20))); do
    [ "$(in_ct systemctl is-active "$1" 2>/dev/null || true)" = "$2" ] && return 0
    sleep 0.05
  done
  fail "$1 did not become $2 within $3 s"
}
no_failed_units() {
  failed=$(in_ct systemctl list-units --failed --plain --no-legend --no-pager)
  [ -z "$failed" ] || fail "failed units ($1): $failed"
}
starts() {
  in_ct journalctl -b -u kelp.service -o cat --no-pager | grep -c '^Started kelp.service' || true
}
