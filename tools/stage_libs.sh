#!/bin/sh
# Copies the published browser libraries from node_modules/ into htdocs/
# under the names the page loads them by, then applies the local patches.
# The copies are git-ignored; run after `npm ci`.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
nm="$top/node_modules"
h="$top/htdocs"
mkdir -p "$h/js" "$h/css" "$h/fonts"

copy() { # source (under node_modules) destination (under htdocs)
  if ! cmp -s "$nm/$1" "$h/$2"; then cp "$nm/$1" "$h/$2"; fi
}
copy chart.js/dist/Chart.bundle.min.js js/Chart.bundle.min.js
copy bootstrap-notify/bootstrap-notify.min.js js/bootstrap-notify.js
copy bootstrap/dist/js/bootstrap.min.js js/bootstrap.min.js
copy hammerjs/hammer.min.js js/hammer.min.js
copy jquery-1.10.2/jquery-1.10.2.min.js js/jquery-1.10.2.min.js
copy jquery.cookie/jquery.cookie.js js/jquery.cookie.js
copy html5-boilerplate/dist/js/vendor/modernizr-2.8.3.min.js js/modernizr-custom.js
copy animate.css/animate.css css/animate.css
copy bootstrap/dist/css/bootstrap-theme.css css/bootstrap-theme.css
copy bootstrap/dist/css/bootstrap.css css/bootstrap.css
for ext in eot svg ttf woff; do
  copy bootstrap/dist/fonts/glyphicons-halflings-regular.$ext fonts/glyphicons-halflings-regular.$ext
done
copy material-icons/iconfont/material-icons.woff2 fonts/material-icons.woff2

# The router, with the page's local rule applied (see tools/patches/).
tmp=$(mktemp)
cp "$nm/sammy/lib/sammy.js" "$tmp"
for p in "$top"/tools/patches/sammy.js.patch; do
  [ -f "$p" ] && patch --quiet "$tmp" "$p"
done
if ! cmp -s "$tmp" "$h/js/sammy.js"; then cp "$tmp" "$h/js/sammy.js"; fi
rm -f "$tmp"
