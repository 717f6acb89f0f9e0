#!/bin/sh
# Online update of the appliance, demo edition: writes the progress log
# that the page shows while it runs and changes nothing on this machine.
# The page polls RAM/.update.log until it ends in "succeeded", or in
# "failed" when a step went wrong.
set -u
# Demo edition: it works only inside a demo sysroot, never on this machine's
# own /etc or /var/www.
root=${KELP_SYSROOT:?set KELP_SYSROOT to the demo sysroot}
www=${KELP_DOCROOT:-$root/var/www}
log=$www/RAM/.update.log

mkdir -p "$www/RAM"
: >"$log"
# Whatever ends the run before its last line says so in the log.
done=0
trap '[ "$done" = 1 ] || printf "failed\n" >>"$log"' EXIT
version=$(sed -n 's/.*"major": *\([0-9]*\).*"minor": *\([0-9]*\).*"revision": *\([0-9]*\).*/v\1.\2.\3/p' \
          "$www/.version.json" 2>/dev/null)
# Short lines: the page shows the log in a small dialog.
for step in "tonewell online update" \
            "installed: ${version:-unknown}" \
            "downloading..." \
            "(demo: nothing downloaded)" \
            "installing..." \
            "(demo: nothing changed)"; do
  printf '%s\n' "$step" >>"$log"
  sleep 1
done
printf 'succeeded\n' >>"$log"
done=1
