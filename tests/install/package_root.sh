#!/bin/sh
# The Debian package installed into a throwaway root: a minimal Debian of
# the machine's own release (debootstrap --variant=minbase, with the
# package's dependencies; cached under the build tree), copied afresh for
# each run. dpkg installs the package there (so its Depends must be
# installable and enough), the installed `kelp -v` runs, the maintainer
# scripts do nothing where systemd does not run and enable, start, restart,
# stop and disable the units where it does (recorded by stand-ins), and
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

# The release and its mirror, as this machine's own apt sources name them.
. /etc/os-release
release=${VERSION_CODENAME:?no VERSION_CODENAME in /etc/os-release}
mirror=$(
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v rel="$release" 'BEGIN { RS = ""; FS = "\n" }
      {
        types = ""; uris = ""; suites = ""
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^Types:/) types = $i
          if ($i ~ /^URIs:/) uris = $i
          if ($i ~ /^Suites:/) suites = $i
        }
        if (types ~ /[ \t]deb([ \t]|$)/ && (suites " ") ~ ("[ \t]" rel "[ \t]")) {
          split(uris, u, /[ \t]+/); print u[2]; exit
        }
      }' "$f"
  done
  cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    sed 's/\[[^]]*\]//' | awk -v rel="$release" '$1 == "deb" && $3 == rel { print $2 }'
)
mirror=$(echo "$mirror" | grep -E '^(https?|file):' | head -n 1)
[ -n "$mirror" ] || fail "no apt source for $release found on this machine"

# The package's dependencies, without versions or alternatives.
deps=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/ //g' |
  grep . | sort -u | paste -sd, -)

# The base root, made once per release and dependency set.
cache=$build/test-root-cache
mkdir -p "$cache"
key=$(printf '%s %s %s\n' "$release" "$mirror" "$deps" | sha1sum | cut -c1-12)
base=$cache/$release-$key
(
  flock 9
  if ! [ -f "$base/.complete" ]; then
    rm -rf "$cache/$release-"*
    made=no
    for attempt in 1 2 3; do
      work=$cache/work.$$
      rm -rf "$work"
      echo "debootstrap $release (attempt $attempt, includes $deps)"
      if debootstrap --variant=minbase --include="$deps" "$release" "$work" "$mirror" \
          >"$cache/debootstrap.log" 2>&1; then
        made=yes
        break
      fi
      tail -5 "$cache/debootstrap.log" >&2
      rm -rf "$work"
      sleep 5
    done
    [ $made = yes ] || exit 77
    touch "$work/.complete"
    mv "$work" "$base"
  fi
) 9>"$cache/lock" || {
  rc=$?
  [ $rc = 77 ] && skip "debootstrap failed three times (see $cache/debootstrap.log)"
  fail "making the base root"
}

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

echo "== install where systemd does not run"
in_root dpkg -i /tmp/kelp.deb >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg -i"; }
in_root kelp -v >"$tmp/version" || fail "the installed kelp -v"
head -n 1 "$tmp/version" | grep -qx "kelp  1.2.3" || { cat "$tmp/version"; fail "kelp -v says"; }
[ -z "$(calls)" ] || fail "the scripts touched units where systemd does not run"
in_root dpkg-query -W -f='${Status}\n' kelp | grep -q "install ok installed" || fail "not installed"
[ -f "$root/etc/default/kelp" ] && [ -f "$root/usr/lib/systemd/system/kelp.socket" ] ||
  fail "installed files"
in_root dpkg -r kelp >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg -r"; }
[ "$(calls)" = "deb-systemd-helper disable kelp.socket kelp.service" ] || fail "removal"
[ ! -e "$root/usr/bin/kelp" ] || fail "dpkg -r left the binary"
[ -f "$root/etc/default/kelp" ] || fail "dpkg -r removed the conffile"
in_root dpkg -P kelp >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg -P"; }
[ ! -e "$root/etc/default/kelp" ] || fail "purge left the conffile"
calls >/dev/null

echo "== install, upgrade and removal where systemd runs"
mkdir -p "$root/run/systemd/system"
in_root dpkg -i /tmp/kelp.deb >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg -i"; }
cat >"$tmp/want" <<'CALLS'
systemctl --system daemon-reload
deb-systemd-helper enable kelp.socket
deb-systemd-invoke start kelp.socket
CALLS
calls | diff -u "$tmp/want" - || fail "calls on install"
in_root dpkg -i /tmp/kelp.deb >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "reinstall"; }
printf 'deb-systemd-invoke restart kelp.service\n' >>"$tmp/want"
calls | diff -u "$tmp/want" - || fail "calls on upgrade"
in_root dpkg -P kelp >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg -P"; }
cat >"$tmp/want" <<'CALLS'
deb-systemd-invoke stop kelp.socket kelp.service
deb-systemd-helper disable kelp.socket kelp.service
systemctl --system daemon-reload
systemctl --system daemon-reload
deb-systemd-helper purge kelp.socket kelp.service
CALLS
calls | diff -u "$tmp/want" - || fail "calls on removal"
in_root dpkg-query -W kelp 2>/dev/null && fail "still known to dpkg after purge"
echo "package root: all checks passed"
