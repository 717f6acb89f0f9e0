#!/bin/sh
# Installs what is missing, builds kelp, starts a private demo MPD with a
# generated library on loopback and runs kelp on http://localhost:8080.
# Ctrl-C stops both.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/install.sh"
cmake -S "$top" -B "$top/build" >/dev/null
cmake --build "$top/build" -j "$(nproc)" --target kelp
exec "$top/build/kelp" -w 8080 -d "$top/htdocs"
