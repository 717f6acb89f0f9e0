#!/bin/bash
# The appliance's event script, demo edition.
#
# kelp calls it with one word for playback and dashboard events, and with
# three arguments (one character, a path, the raw query) for the HTTP hook
# /<c>/<path>?<query>, whose standard output becomes the reply body.
#
# Everything here lives under the demo sysroot $KELP_SYSROOT;
# the web server's document root is $KELP_DOCROOT, by default var/www there.
# The query comes straight from a browser: it is only ever decoded and
# stored as data, never evaluated or run.
set -u
# Demo edition: it works only inside a demo sysroot, never on this machine's
# own /etc or /var/www.
root=${KELP_SYSROOT:?set KELP_SYSROOT to the demo sysroot}
www=${KELP_DOCROOT:-$root/var/www}
plugins=$root/home/pi/plugins
settings=$root/home/pi/plugin-settings

# "+" is a blank, %XX a byte; control characters are dropped so a value
# always stays one line of its settings file.
form_decode() {
  local v=$1
  v=${v//\\/\\\\}
  v=${v//+/ }
  v=${v//%/\\x}
  printf '%b' "$v" | tr -d '[:cntrl:]'
}

# A setting path: "/" and segments of letters, digits, ".", "_" and "-",
# none of them "." or "..", so it always names a file inside $settings.
valid_setting_path() {
  [[ $1 =~ ^(/[A-Za-z0-9._-]+)+$ ]] || return 1
  [[ /$1/ != */./* && /$1/ != */../* ]]
}

# "w": <path> <key>=<value>. Prints the key's value; a non-empty value is
# stored first. The file holds one key=value line per key.
plugin_setting() {
  local path=$1 query=${2%%&*}
  local key=${query%%=*} value=""
  [[ $query == *=* ]] && value=${query#*=}
  valid_setting_path "$path" || return 0
  [[ $key =~ ^[A-Za-z0-9_-]+$ ]] || return 0
  local file=$settings$path
  if [ -n "$value" ]; then
    value=$(form_decode "$value")
    mkdir -p "${file%/*}" || return 0
    { [ -f "$file" ] && grep -v "^$key=" "$file"
      printf '%s=%s\n' "$key" "$value"; } >"$file.new" && mv "$file.new" "$file"
  fi
  [ -f "$file" ] && grep "^$key=" "$file" | tail -n 1 | cut -d= -f2-
}

# The plug-in menu: a JSON array of {"menu", "icon", "path"} kept next to
# the plug-ins.
plugin_list() {
  if [ -f "$plugins/attach.json" ]; then cat "$plugins/attach.json"; else echo '[]'; fi
}

html_json() { # text -> a JSON string holding it HTML-escaped
  printf '%s' "$1" | sed -e 's/&/\&amp;/g; s/</\&lt;/g; s/>/\&gt;/g' \
    -e 's/\\/\\\\/g; s/"/\\"/g' | tr -d '[:cntrl:]' | sed 's/.*/"&"/'
}

# The dashboard: name/value pairs for the table (shown as markup) plus the
# two clock frequencies in Hz for the gauges, and a latency graph for the
# background. The clocks are fixed sample values: a development machine's
# own clocks do not fit the Pi's gauges.
dashboard() {
  local ram=$www/RAM
  mkdir -p "$ram" || return 0
  local load mem up
  load=$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null)
  mem=$(awk '/^MemTotal/ {t=$2} /^MemAvailable/ {a=$2}
             END {if (t) printf "%d MB free of %d MB", a/1024, t/1024}' /proc/meminfo 2>/dev/null)
  up=$(awk '{d=int($1/86400); h=int($1%86400/3600); m=int($1%3600/60);
             printf "%d d %d h %d min", d, h, m}' /proc/uptime 2>/dev/null)
  {
    printf '{"Model": "tonewell demo",\n'
    printf ' "Kernel": %s,\n' "$(html_json "$(uname -sr)")"
    printf ' "Uptime": %s,\n' "$(html_json "$up")"
    printf ' "Load average": %s,\n' "$(html_json "$load")"
    printf ' "Memory": %s,\n' "$(html_json "$mem")"
    printf ' "Temperature": "47.2 &deg;C",\n'
    printf ' "arm_freq": 1200000000,\n'
    printf ' "core_freq": 400000000}\n'
  } >"$ram/.dashboard.json.new" && mv "$ram/.dashboard.json.new" "$ram/.dashboard.json"
  latency_svg >"$ram/.latency.svg.new" && mv "$ram/.latency.svg.new" "$ram/.latency.svg"
}

latency_svg() {
  awk -v seed="$(date +%s)" 'BEGIN {
    srand(seed); w = 600; h = 305
    printf "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\">\n", w, h, w, h
    printf "<rect width=\"%d\" height=\"%d\" fill=\"#f7f9fb\"/>\n", w, h
    for (y = 45; y < h; y += 50)
      printf "<line x1=\"0\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#dde3ea\"/>\n", y, w, y
    printf "<polyline fill=\"none\" stroke=\"#2d88ef\" stroke-width=\"2\" points=\""
    v = 150
    for (x = 0; x <= w; x += 10) {
      v += (rand() - 0.5) * 40; if (v < 60) v = 60; if (v > 280) v = 280
      printf "%d,%d ", x, v
    }
    printf "\"/>\n<text x=\"10\" y=\"24\" font-family=\"sans-serif\" font-size=\"16\" fill=\"#667\">audio latency (demo)</text>\n</svg>\n"
  }'
}

case $# in
  3)
    case "$1" in
      p) [ "$2" = /attach ] && plugin_list ;;
      w) plugin_setting "$2" "$3" ;;
    esac
    ;;
  1)
    case "$1" in
      dashboard) dashboard ;;
      # isolate, stop-avahi, browse, pause and stop need nothing in the demo.
    esac
    ;;
esac
exit 0
