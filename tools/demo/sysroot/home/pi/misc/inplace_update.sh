#!/bin/sh
# Online update of the appliance, demo edition: writes the progress log
# that the page shows while it runs and changes nothing on this machine.
# The page polls RAM/.update.log until it ends in "succeeded".
set -u
# Demo edition: it works only inside a demo sysroot, never on this machine's
# own /etc or /var/www.
root=${KELP_SYSROOT:?set KELP_SYSROOT to the demo sysroot}
www=${KELP_DOCROOT:-$root/var/www}
log=$www/RAM/.update.log

mkdir -p "$www/RAM"
: >"$log"
for step in "tonewell online update" \
            "installed release: $(tr -d '\n' <"$www/.version.json" 2>/dev/null)" \
            "downloading the newest release... (demo: nothing is downloaded)" \
            "installing... (demo: nothing is changed)" \
            "cleaning up"; do
  printf '%s\n' "$step" >>"$log"
  sleep 1
done
printf 'succeeded\n' >>"$log"
