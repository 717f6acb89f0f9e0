#!/bin/sh
# Sets the NAS share of the appliance: edit_fstab.sh SHARE USER [PASSWORD]
#
# Replaces the mount line after the "# NAS Setting" marker of /etc/fstab
# (adding the marker when there is none), keeping the stored password when
# none is given. kelp reads that line back at its next start. Progress goes
# to the web server's RAM/.nas_setting.log, which the page polls until it
# ends in "succeeded". The password is never written to the log.
set -u
# Demo edition: it works only inside a demo sysroot, never on this machine's
# own /etc or /var/www.
root=${KELP_SYSROOT:?set KELP_SYSROOT to the demo sysroot}
www=${KELP_DOCROOT:-$root/var/www}
fstab=$root/etc/fstab
log=$www/RAM/.nas_setting.log
mount_point=/mnt/NAS
options=ro,vers=3.0,iocharset=utf8

mkdir -p "$www/RAM"
: >"$log"
say() { printf '%s\n' "$*" >>"$log"; }
fail() { say "$*"; say "failed"; exit 1; }

[ $# -ge 2 ] || fail "usage: edit_fstab.sh share user [password]"
share=$1 user=$2
# One fstab line, blank-separated: the values must not break it apart.
for value in "$@"; do
  case $value in
    *[[:space:][:cntrl:]]*) fail "NAS setting: blanks and control characters are not allowed" ;;
  esac
done
[ -n "$share" ] || fail "NAS setting: no share given"

if [ $# -ge 3 ]; then
  password=$3
else
  password=$(sed -n '/# NAS Setting/{n;p;}' "$fstab" 2>/dev/null | tail -n 1 |
             sed -n 's/.*,password=//p')
fi

say "NAS setting: $share as $user"
tmp=$fstab.new
{
  # Everything but the old marker and the line after it.
  [ -f "$fstab" ] && sed '/# NAS Setting/{N;d;}' "$fstab"
  echo "# NAS Setting"
  printf '%s %s cifs %s,username=%s,password=%s\n' \
    "$share" "$mount_point" "$options" "$user" "$password"
} >"$tmp" || fail "cannot write $fstab"
# Keep the file's owner and mode: write into it rather than replace it.
cat "$tmp" >"$fstab" && rm -f "$tmp" || fail "cannot write $fstab"
say "fstab updated"
sleep 1
say "mount $mount_point: skipped in the demo"
sleep 1
say "succeeded"
