#!/bin/sh
# Demo plug-in with a form: greets the configured name with the chosen
# message. Arguments: the message, then the style ("plain" or "shout").
# The name is a setting kept by the event script's "w" handler.
# Demo edition: it works only inside a demo sysroot, never on this machine's
# own /etc or /var/www.
root=${KELP_SYSROOT:?set KELP_SYSROOT to the demo sysroot}
config=$root/home/pi/plugin-settings/greeting/config

# Arguments and settings come from a browser: escape them before they go
# into the page as markup.
html() { printf '%s' "$1" | sed 's/&/\&amp;/g; s/</\&lt;/g; s/>/\&gt;/g; s/"/\&quot;/g'; }

name=World
[ -f "$config" ] && saved=$(grep '^name=' "$config" | tail -n 1 | cut -d= -f2-) &&
  [ -n "$saved" ] && name=$saved
message=${1:-Hello}
style=${2:-plain}
[ "$style" = shout ] && message=$(printf '%s' "$message" | tr '[:lower:]' '[:upper:]')

printf '<h4>%s, %s</h4>\n' "$(html "$message")" "$(html "$name")"
printf '<p>Arguments received:</p>\n<pre>'
i=0
for arg in "$@"; do
  i=$((i + 1))
  printf '%d: %s\n' "$i" "$(html "$arg")"
done
printf '</pre>\n'
