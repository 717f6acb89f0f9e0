#!/bin/sh
# `cmake --install` of a built tree: into a temporary DESTDIR (the file
# list, the units' ExecStart= and defaults file for the configured prefix,
# the manual page through man -l) and to a temporary --prefix (ExecStart=
# follows the prefix, systemd-analyze verify is clean on the installed
# units, the installed binary runs).
#
#   install_tree.sh BUILD_DIR CONFIGURED_PREFIX
set -eu
build=$1
prefix=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelp-install-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The defaults file sits in /etc for a /usr install, else under the prefix.
etc_of() { if [ "$1" = /usr ]; then echo /etc; else echo "$1/etc"; fi; }

# check_tree ROOT PREFIX: the installed files under ROOT for PREFIX.
check_tree() {
  root=$1 p=$2 etc=$(etc_of "$2")
  # Everything under the prefix, and the defaults file's directory if
  # that lies outside it.
  { find "$root$p" -type f
    [ "$etc" = "$p/etc" ] || find "$root$etc" -type f
  } | sed "s|^$root||" | sort >"$tmp/got"
  sort >"$tmp/want" <<LIST
$p/bin/kelp
$p/lib/systemd/system/kelp.service
$p/lib/systemd/system/kelp.socket
$etc/default/kelp
$p/share/man/man8/kelp.8.gz
$p/share/doc/kelp/README.md
$p/share/doc/kelp/copyright
$p/share/doc/kelp/changelog.gz
$p/share/kelp/kelp.default
LIST
  diff -u "$tmp/want" "$tmp/got" || fail "installed files under $root"
  [ -x "$root$p/bin/kelp" ] || fail "kelp is not executable"
  unit=$root$p/lib/systemd/system/kelp.service
  grep -qx "ExecStart=$p/bin/kelp --cache-dir \${CACHE_DIRECTORY} \$KELP_OPTS" "$unit" || { grep ExecStart "$unit"; fail "ExecStart"; }
  grep -qx "EnvironmentFile=-$etc/default/kelp" "$unit" || fail "EnvironmentFile"
  ! grep -q '@KELP' "$unit" || fail "unsubstituted placeholder in kelp.service"
  grep -q '^KELP_OPTS=""$' "$root$etc/default/kelp" || fail "KELP_OPTS in the defaults file"
}

echo "== DESTDIR install for the configured prefix $prefix"
DESTDIR="$tmp/dest" cmake --install "$build" >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log"; fail "install into DESTDIR"; }
check_tree "$tmp/dest" "$prefix"
man=$tmp/dest$prefix/share/man/man8/kelp.8.gz
MANWIDTH=80 man --warnings -l "$man" >"$tmp/man.txt" 2>"$tmp/man.err" || fail "man -l"
[ ! -s "$tmp/man.err" ] || { cat "$tmp/man.err"; fail "man -l warns"; }
for section in NAME SYNOPSIS OPTIONS "SOCKET ACTIVATION" ENVIRONMENT FILES "EXIT STATUS"; do
  grep -q "^$section" "$tmp/man.txt" || fail "the manual page lacks $section"
done
for word in --host --port --webport --user --poll-interval-ms --documentroot \
    --allow-host --version --help KELP_SYSROOT /etc/fstab kelp_event.sh inplace_update.sh \
    edit_fstab.sh /home/pi/plugins/ /etc/default/kelp "connection is nothing. stop kelp."; do
  grep -qF -- "$word" "$tmp/man.txt" || fail "the manual page does not mention $word"
done

echo "== install to --prefix: units for that prefix, verified"
p=$tmp/prefix
cmake --install "$build" --prefix "$p" >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log"; fail "install to --prefix"; }
check_tree "" "$p"
unit=$p/lib/systemd/system/kelp.service
"$p/bin/kelp" -v | head -1 | grep -qx "kelp  1.2.3" || fail "the installed kelp -v"
# verify checks that ExecStart= names an executable and that the manual
# page of Documentation= exists.
MANPATH="$p/share/man:" systemd-analyze verify "$unit" "$p/lib/systemd/system/kelp.socket" \
  >"$tmp/verify.log" 2>&1 || { cat "$tmp/verify.log"; fail "systemd-analyze verify"; }
[ ! -s "$tmp/verify.log" ] || { cat "$tmp/verify.log"; fail "systemd-analyze verify says something"; }
echo "install tree: all checks passed"
