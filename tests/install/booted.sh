#!/bin/sh
# The Debian package on a booted systemd: a copy of the cached Debian root
# (test_root.sh) booted with systemd-nspawn, driven from outside with
# nsenter, MPD running there as a service. The package is installed with
# dpkg as on the appliance, and a visitor (kelp_visit, run in the
# container's network namespace) checks:
# - the socket enabled and listening after install, the service not yet
#   running; a first visit starts it and gets a state; the idle stop;
# - 50 idle stops and next visits in a row, 200 requests one after the
#   other and 200 at once, with no grace period: no request lost, no failed
#   unit, no start or trigger limit reached;
# - a typo in KELP_OPTS, and -u, answered with 503, the socket still there;
# - every chore reaching its program (recording stand-ins at the
#   appliance's paths), and the NAS password in no journal entry;
# - `systemctl stop kelp.service` with a page open;
# - remove, reinstall, upgrade (with the defaults file changed on both
#   sides, no terminal), a disabled and a masked socket kept across
#   upgrades, and purge;
# - power-off from the page ending the container.
#
#   booted.sh BUILD_DIR KELP_VISIT
# Exit status 77 (skipped) only when the container cannot boot here; the
# skip line says why.
set -eu
build=$(cd "$1" && pwd)
visit=$2
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelp-booted-XXXXXX")
. "$here/test_root.sh"
. "$here/container.sh"
trap 'container_stop; rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*" >&2; exit 77; }

command -v systemd-nspawn >/dev/null ||
  fail "systemd-nspawn is missing (tools/install.sh installs systemd-container)"
command -v debootstrap >/dev/null || fail "debootstrap is missing (tools/install.sh installs it)"

(cd "$build" && cpack -G DEB -B "$tmp/out") >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log"; fail "cpack"; }
deb=$(ls "$tmp"/out/kelp_*.deb)
base_root

# The same package as a later version whose defaults file differs.
dpkg-deb -R "$deb" "$tmp/v2"
sed -i 's/^Version: .*/&+1/' "$tmp/v2/DEBIAN/control"
echo "# a later version's comment" >>"$tmp/v2/usr/share/kelp/kelp.default"
dpkg-deb --root-owner-group -b "$tmp/v2" "$tmp/kelp-v2.deb" >/dev/null

root=$tmp/root
cp -a "$base" "$root"
cp "$deb" "$root/var/tmp/kelp.deb"
cp "$tmp/kelp-v2.deb" "$root/var/tmp/kelp-v2.deb"

container_prepare "$root"

# Recording stand-ins for the appliance's programs; every call lands in
# /home/pi/chores.log (kelp's sandbox leaves /home writable).
log=/home/pi/chores.log
mkdir -p "$root/home/pi/misc" "$root/home/pi/plugins/probe" "$root/usr/local/sbin"
stand_in() {
  printf '#!/bin/sh\n%s\n' "$2" >"$root$1"
  chmod 755 "$root$1"
}
stand_in /home/pi/misc/kelp_event.sh "echo \"event \$*\" >>$log
[ \"\$1\" = p ] && echo '[{\"menu\":\"Probe\",\"icon\":\"x\",\"path\":\"probe\"}]'
exit 0"
stand_in /home/pi/misc/inplace_update.sh "echo update >>$log"
# The password goes to a file of its own: it must reach the editor.
stand_in /home/pi/misc/edit_fstab.sh "echo \"fstab \$1 \$2\" >>$log; printf %s \"\$3\" >/home/pi/nas-password"
stand_in /home/pi/plugins/probe/run.sh "echo \"plugin \$*\" >>$log; echo \"ran \$*\""
stand_in /usr/local/sbin/reboot "echo reboot >>$log"

echo "== boot"
container_boot "$root" "$tmp/console.log"
set_opts() {
  echo "KELP_OPTS=\"$1\"" >"$root/etc/default/kelp"
  in_ct systemctl stop kelp.service 2>/dev/null
}
until_state mpd.service active 20

echo "== install"
in_ct dpkg -i /var/tmp/kelp.deb </dev/null >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg -i"; }
is enabled kelp.socket enabled "after install"
is active kelp.socket active "after install"
is active kelp.service inactive "before the first visit"
visitor page 8080 >/dev/null || fail "the first visit got no page and state"
is active kelp.service active "after the first visit"
until_state kelp.service inactive 10
in_ct journalctl -b -u kelp.service -o cat --no-pager | grep -qx "connection is nothing. stop kelp." ||
  fail "no idle stop line in the journal"

echo "== 50 idle stops and visits, bursts of 200 requests, no grace period"
set_opts "--idle-grace 0"
for i in $(seq 1 50); do
  visitor get 8080 / 1 >/dev/null || fail "visit $i after an idle stop was lost"
  until_state kelp.service inactive 5
done
visitor get 8080 "/p/attach?t=1" 200 >"$tmp/seq" || { cat "$tmp/seq"; fail "hook requests one after the other"; }
visitor burst 8080 / 200 >"$tmp/burst" || { cat "$tmp/burst"; fail "200 requests at once"; }
until_state kelp.service inactive 10
no_failed_units "after the bursts"
is active kelp.socket active "after the bursts"
echo "   $(starts) service starts so far"

echo "== a bad KELP_OPTS is answered, and the socket stays"
for opts in "--no-such-option" "-u pi"; do
  set_opts "$opts"
  for i in $(seq 1 10); do
    visitor status 8080 / >"$tmp/status" || true
    [ "$(head -n 1 "$tmp/status")" = 503 ] || { cat "$tmp/status"; fail "visit $i with KELP_OPTS=$opts"; }
  done
  is active kelp.socket active "after visits with KELP_OPTS=$opts"
done
in_ct journalctl -b -u kelp.service -o cat --no-pager | grep -q -- "-u is for a kelp started by hand" ||
  fail "the journal does not say why -u was refused"
set_opts ""
visitor page 8080 >/dev/null || fail "no page once KELP_OPTS was mended"

echo "== chores"
pw="n4s-s3cret-$$"
visitor command 8080 "MPD_API_GET_DASHBOARD" '"dashboard"' >/dev/null || fail "dashboard"
visitor command 8080 'ACTIVATE_PLUGIN,/home/pi/plugins/probe,"a b" c' '"plugin"' >"$tmp/plugin" || fail "plug-in"
grep -q '"buf": "ran a b c' "$tmp/plugin" || { cat "$tmp/plugin"; fail "plug-in reply"; }
visitor command 8080 "INPLACE_UPDATE" '"update_start"' >"$tmp/update" || fail "update"
grep -q '"data": "0"' "$tmp/update" || { cat "$tmp/update"; fail "update reply"; }
visitor command 8080 "SYSTEM_REBOOT" || fail "reboot"
visitor command 8080 "MPD_API_SET_MPDHOST,//nas/music,pi,$pw" '"nas_start"' >/dev/null || fail "NAS setting"
visitor get 8080 "/p/attach?t=7" 1 >/dev/null || fail "hook request"
sleep 1 # the transient units run on their own
for want in "event dashboard" "plugin a b c" "update" "reboot" "fstab //nas/music pi" "event p /attach t=7"; do
  grep -qx "$want" "$root$log" || { cat "$root$log"; fail "no chore call \"$want\""; }
done
[ "$(cat "$root/home/pi/nas-password")" = "$pw" ] || fail "the fstab editor did not get the password"
if in_ct journalctl -b -o verbose --no-pager | grep -F -- "$pw"; then
  fail "the NAS password is in the journal"
fi
in_ct journalctl -b -o cat --no-pager | grep -qx "Started run-.*\.service - kelp NAS setting\." ||
  fail "the editor's unit has no plain description"

echo "== systemctl stop with a page open"
visitor hold 8080 20 >"$tmp/hold" &
holder=$!
for _ in $(seq 1 100); do grep -q open "$tmp/hold" && break; sleep 0.1; done
grep -q open "$tmp/hold" || fail "no page open"
in_ct systemctl stop kelp.service 2>/dev/null
wait "$holder" || true
[ "$(tail -n 1 "$tmp/hold")" = closed ] || { cat "$tmp/hold"; fail "the page was not closed"; }
is active kelp.service inactive "after systemctl stop"
is active kelp.socket active "after systemctl stop"
visitor page 8080 >/dev/null || fail "no page after systemctl stop"

echo "== remove, reinstall, upgrade, purge"
in_ct dpkg -r kelp </dev/null >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg -r"; }
is active kelp.socket inactive "after remove"
visitor status 8080 / >/dev/null 2>&1 && fail "something still answers on the port after remove"
[ -f "$root/etc/default/kelp" ] || fail "remove deleted the defaults file"
in_ct dpkg -i /var/tmp/kelp.deb </dev/null >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "reinstall"; }
is enabled kelp.socket enabled "after reinstall"
is active kelp.socket active "after reinstall"
visitor page 8080 >/dev/null || fail "no page after reinstall"

echo 'KELP_OPTS="--idle-grace 7"' >"$root/etc/default/kelp"
visitor hold 8080 20 >"$tmp/hold" &
holder=$!
for _ in $(seq 1 100); do grep -q open "$tmp/hold" && break; sleep 0.1; done
in_ct dpkg -i /var/tmp/kelp-v2.deb </dev/null >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "upgrade"; }
wait "$holder" || true
[ "$(tail -n 1 "$tmp/hold")" = closed ] || fail "the upgrade left the old kelp running"
[ "$(cat "$root/etc/default/kelp")" = 'KELP_OPTS="--idle-grace 7"' ] || fail "the upgrade changed the defaults file"
is enabled kelp.socket enabled "after upgrade"
is active kelp.socket active "after upgrade"
visitor page 8080 >/dev/null || fail "no page after upgrade"

in_ct systemctl disable --now kelp.socket >/dev/null 2>&1 || fail "systemctl disable"
in_ct dpkg -i /var/tmp/kelp.deb </dev/null >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "upgrade of a disabled socket"; }
is enabled kelp.socket disabled "upgraded after disable"
is active kelp.socket inactive "upgraded after disable"
in_ct systemctl mask kelp.socket >/dev/null 2>&1 || fail "systemctl mask"
in_ct dpkg -i /var/tmp/kelp-v2.deb </dev/null >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "upgrade of a masked socket"; }
is enabled kelp.socket masked "upgraded after mask"
in_ct systemctl unmask kelp.socket >/dev/null 2>&1 || fail "systemctl unmask"
in_ct systemctl enable --now kelp.socket >/dev/null 2>&1 || fail "systemctl enable"

in_ct dpkg -P kelp </dev/null >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "purge"; }
[ ! -e "$root/etc/default/kelp" ] || fail "purge left the defaults file"
left=$(cd "$root" && find etc/systemd var/lib/systemd -name 'kelp*' 2>/dev/null)
[ -z "$left" ] || fail "purge left $left"
in_ct systemctl is-active kelp.socket >/dev/null 2>&1 && fail "the socket still runs after purge"
no_failed_units "after purge"

echo "== install again, power off from the page"
in_ct dpkg -i /var/tmp/kelp.deb </dev/null >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "install after purge"; }
is active kelp.socket active "installed after purge"
visitor command 8080 "SYSTEM_POWEROFF" || fail "power-off command"
for _ in $(seq 1 300); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
kill -0 "$nspawn" 2>/dev/null && fail "the container still runs 30 s after the power-off command"
wait "$nspawn" || fail "the container did not power off cleanly"
nspawn=""
echo "booted: all checks passed"
