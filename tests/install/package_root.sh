#!/bin/sh
# The Debian package installed into a throwaway root: a copy of the cached
# Debian root of test_root.sh, made afresh for each run. dpkg installs the package there (so its Depends must be
# installable and enough), the installed `kelp -v` runs, the maintainer
# scripts make the defaults file once and call Debian's systemd helpers as
# its packaging helpers' snippets do, starting nothing where systemd does
# not run (recorded by stand-ins; the booted test runs the real ones), and
# remove and purge leave nothing behind. Nothing of the machine's own system
# is touched.
#
#   package_root.sh BUILD_DIR
# Exit status 77 (skipped) when no root can be made here: no mirror answers,
# or chroot is not permitted.
set -eu
build=$(cd "$1" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelp-root-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*" >&2; exit 77; }

chroot / true 2>/dev/null || skip "chroot is not permitted here"
command -v debootstrap >/dev/null || fail "debootstrap is missing (tools/install.sh installs it)"

(cd "$build" && cpack -G DEB -B "$tmp/out") >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log"; fail "cpack"; }
deb=$(ls "$tmp"/out/kelp_*.deb)

. "$(dirname "$0")/test_root.sh"
base_root

root=$tmp/root
cp -a "$base" "$root"
cp "$deb" "$root/tmp/kelp.deb"

# Stand-ins for the service manager's tools, first on the scripts' PATH;
# each call is appended to /tmp/calls.
for tool in systemctl deb-systemd-helper deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>/tmp/calls\n' "$tool" >"$root/usr/local/sbin/$tool"
  chmod 755 "$root/usr/local/sbin/$tool"
done
in_root() {
  chroot "$root" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 "$@"
}
calls() { cat "$root/tmp/calls" 2>/dev/null || true; : >"$root/tmp/calls"; }

enable_calls='deb-systemd-helper unmask kelp.socket
deb-systemd-helper --quiet was-enabled kelp.socket
deb-systemd-helper enable kelp.socket'

echo "== install where systemd does not run (an image being built)"
in_root dpkg -i /tmp/kelp.deb >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg -i"; }
in_root kelp -v >"$tmp/version" || fail "the installed kelp -v"
head -n 1 "$tmp/version" | grep -qx "kelp  1.2.3" || { cat "$tmp/version"; fail "kelp -v says"; }
# Enabled for the first boot; nothing started or reloaded.
[ "$(calls)" = "$enable_calls" ] || fail "calls on install without systemd"
in_root dpkg-query -W -f='${Status}\n' kelp | grep -q "install ok installed" || fail "not installed"
[ -f "$root/usr/lib/systemd/system/kelp.socket" ] || fail "installed files"
cmp "$root/etc/default/kelp" "$root/usr/share/kelp/kelp.default" || fail "the defaults file made on install"
echo 'KELP_OPTS="-i 100"' >"$root/etc/default/kelp"
in_root dpkg -i /tmp/kelp.deb </dev/null >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "reinstall"; }
[ "$(cat "$root/etc/default/kelp")" = 'KELP_OPTS="-i 100"' ] || fail "an upgrade changed the defaults file"
calls >/dev/null
in_root dpkg -r kelp >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg -r"; }
[ "$(calls)" = "deb-systemd-helper mask kelp.socket" ] || fail "removal"
[ ! -e "$root/usr/bin/kelp" ] || fail "dpkg -r left the binary"
[ -f "$root/etc/default/kelp" ] || fail "dpkg -r removed the defaults file"
in_root dpkg -P kelp >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg -P"; }
[ ! -e "$root/etc/default/kelp" ] || fail "purge left the defaults file"
[ "$(calls)" = "deb-systemd-helper purge kelp.socket
deb-systemd-helper unmask kelp.socket" ] || fail "purge"

echo "== install, upgrade and removal where systemd runs"
mkdir -p "$root/run/systemd/system"
in_root dpkg -i /tmp/kelp.deb >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg -i"; }
printf '%s\n%s\n%s\n' "$enable_calls" "systemctl --system daemon-reload" \
  "deb-systemd-invoke start kelp.socket" >"$tmp/want"
calls | diff -u "$tmp/want" - || fail "calls on install"
in_root dpkg -i /tmp/kelp.deb >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "reinstall"; }
sed -i 's/start kelp.socket/restart kelp.socket/' "$tmp/want"
calls | diff -u "$tmp/want" - || fail "calls on upgrade"
in_root dpkg -P kelp >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg -P"; }
cat >"$tmp/want" <<'CALLS'
deb-systemd-invoke stop kelp.socket kelp.service
systemctl --system daemon-reload
deb-systemd-helper mask kelp.socket
deb-systemd-helper purge kelp.socket
deb-systemd-helper unmask kelp.socket
CALLS
calls | diff -u "$tmp/want" - || fail "calls on removal"
in_root dpkg-query -W kelp 2>/dev/null && fail "still known to dpkg after purge"
echo "package root: all checks passed"
