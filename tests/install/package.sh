#!/bin/sh
# The Debian package made by cpack from a built tree: its name, control
# fields (dependencies computed from the binary, Recommends: mpd), file
# list, no conffile, units and maintainer scripts, checked with dpkg-deb; and
# lintian with neither errors nor warnings.
#
#   package.sh BUILD_DIR [ARCH]   (ARCH: the build's Debian architecture,
#                                  this machine's by default)
set -eu
build=$(cd "$1" && pwd)
arch=${2:-$(dpkg --print-architecture)}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelp-package-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$tmp/out") >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log"; fail "cpack"; }
deb=$tmp/out/kelp_1.2.3_$arch.deb
[ -f "$deb" ] || { ls "$tmp/out"; fail "no $(basename "$deb")"; }

echo "== control fields"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kelp ] || fail "Package"
[ "$(field Version)" = 1.2.3 ] || fail "Version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture"
[ "$(field Recommends)" = mpd ] || fail "Recommends: $(field Recommends)"
depends=$(field Depends)
# Computed from the binary: the libraries it links, with versions.
for lib in libc6 libmpdclient2 libsystemd0 libstdc++6; do
  case ", $depends," in
    *", $lib ("* | *", $lib,"*) ;;
    *) fail "Depends lacks $lib: $depends" ;;
  esac
done
echo "$depends" | grep -q "libc6 (>= " || fail "Depends carries no version: $depends"
echo ", $depends," | grep -q ", mpd[ ,]" && fail "MPD is a dependency, not a recommendation"
[ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ] || fail "Maintainer, Description"

echo "== files, conffile, units, scripts"
dpkg-deb --fsys-tarfile "$deb" | tar -tf - | grep -v '/$' | sed 's|^\.||' | sort >"$tmp/got"
sort >"$tmp/want" <<'LIST'
/usr/bin/kelp
/usr/lib/systemd/system/kelp.service
/usr/lib/systemd/system/kelp.socket
/usr/share/doc/kelp/README.md
/usr/share/doc/kelp/changelog.gz
/usr/share/doc/kelp/copyright
/usr/share/kelp/kelp.default
/usr/share/man/man8/kelp.8.gz
LIST
diff -u "$tmp/want" "$tmp/got" || fail "file list"
dpkg-deb -e "$deb" "$tmp/control"
# The defaults file is the postinst's to make: no conffile, no prompt.
[ ! -s "$tmp/control/conffiles" ] || fail "conffiles: $(cat "$tmp/control/conffiles")"
for s in postinst prerm postrm; do
  [ -x "$tmp/control/$s" ] || fail "$s missing or not executable"
  sh -n "$tmp/control/$s" || fail "$s does not parse"
done
grep -q "deb-systemd-helper enable kelp.socket" "$tmp/control/postinst" || fail "postinst enables nothing"
grep -q "stop kelp.socket kelp.service" "$tmp/control/prerm" || fail "prerm stops nothing"
dpkg-deb -x "$deb" "$tmp/pkgroot"
unit=$tmp/pkgroot/usr/lib/systemd/system/kelp.service
grep -qx 'ExecStart=/usr/bin/kelp --cache-dir ${CACHE_DIRECTORY} $KELP_OPTS' "$unit" || fail "ExecStart"
grep -qx 'EnvironmentFile=-/etc/default/kelp' "$unit" || fail "EnvironmentFile"
grep -qx 'Wants=mpd.service' "$unit" && grep -q '^After=.*mpd.service' "$unit" || fail "mpd.service ordering"
grep -q '^KELP_OPTS=' "$tmp/pkgroot/usr/share/kelp/kelp.default" || fail "KELP_OPTS"
readelf -S "$tmp/pkgroot/usr/bin/kelp" | grep -q '\.symtab' && fail "the binary is not stripped"

echo "== lintian"
lintian "$deb" >"$tmp/lintian.log" 2>&1 || true
if grep -E '^(E|W): ' "$tmp/lintian.log"; then
  fail "lintian reports errors or warnings"
fi
echo "package: all checks passed"
