#!/bin/sh
# A tree as a fresh clone has it (tracked files only: no node_modules/, no
# staged libraries) built with nothing but cmake. Without node_modules/ the
# configure step stops and names the set-up command; with node_modules/ it
# stages the libraries and the binary serves every file of the page; a
# build that loses a library after configuring stops again; and the asset
# generator itself refuses a tree that lacks one of the page's files.
#
#   fresh_tree.sh SOURCE_DIR
set -eu
src=$(cd "$1" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelp-fresh-XXXXXX")
kelp_pid=""
cleanup() {
  [ -z "$kelp_pid" ] || kill "$kelp_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
jobs=$(nproc)
[ "$jobs" -le 4 ] || jobs=4

tree=$tmp/tree
mkdir "$tree"
(cd "$src" && git ls-files -z --cached --others --exclude-standard) |
  tar -C "$src" --null --ignore-failed-read -T - -cf - | tar -C "$tree" -xf -
[ -f "$tree/CMakeLists.txt" ] || fail "could not copy the tracked files"
[ ! -e "$tree/htdocs/js/sammy.js" ] || fail "the copy holds a staged library"

echo "== without node_modules/: configure stops"
if cmake -S "$tree" -B "$tmp/bare" >"$tmp/bare.log" 2>&1; then
  cat "$tmp/bare.log"
  fail "configure succeeded without the browser libraries"
fi
grep -q "Run tools/install.sh first" "$tmp/bare.log" || { cat "$tmp/bare.log"; fail "no set-up command named"; }
grep -q "js/sammy.js" "$tmp/bare.log" || fail "missing files not named"

echo "== with node_modules/: configure stages, the binary carries the page"
[ -d "$src/node_modules" ] || fail "no node_modules/ in $src (run tools/install.sh)"
ln -s "$src/node_modules" "$tree/node_modules"
cmake -S "$tree" -B "$tmp/b" >"$tmp/b.log" 2>&1 || { cat "$tmp/b.log"; fail "configure"; }
grep -q "Staging the browser libraries" "$tmp/b.log" || fail "nothing was staged"
cmake --build "$tmp/b" --target kelp -j "$jobs" >"$tmp/build.log" 2>&1 ||
  { tail -40 "$tmp/build.log"; fail "build"; }

mkdir -p "$tmp/sysroot/etc" "$tmp/docroot"
: >"$tmp/sysroot/etc/fstab"
cat >"$tmp/list.cmake" <<CMAKE
include("$tree/tools/bundle_files.cmake")
foreach(f \${KELP_BUNDLE_FILES})
  message("\${f}")
endforeach()
CMAKE
files=$(cmake -P "$tmp/list.cmake" 2>&1)
# The list names every file of the staged tree's htdocs/, no more.
[ "$(echo "$files" | wc -l)" -eq "$(find "$tree/htdocs" -type f | wc -l)" ] ||
  fail "the bundle list does not name every file of htdocs/"
started=no
for _ in 1 2 3 4 5; do
  port=$(shuf -i 33000-39999 -n 1)
  KELP_SYSROOT=$tmp/sysroot "$tmp/b/kelp" -w "127.0.0.1:$port" -p 1 \
    -d "$tmp/docroot" >"$tmp/kelp.log" 2>&1 &
  kelp_pid=$!
  i=0
  while [ $i -lt 100 ] && kill -0 "$kelp_pid" 2>/dev/null; do
    if curl -s -o /dev/null "http://127.0.0.1:$port/"; then started=yes; break; fi
    sleep 0.05
    i=$((i + 1))
  done
  [ $started = yes ] && break
  kill "$kelp_pid" 2>/dev/null || true
  wait "$kelp_pid" 2>/dev/null || true
  kelp_pid=""
done
[ $started = yes ] || { cat "$tmp/kelp.log"; fail "kelp did not start"; }
for f in $files; do
  curl -sf -o "$tmp/got" "http://127.0.0.1:$port/$f" || fail "/$f is not served"
  cmp -s "$tmp/got" "$tree/htdocs/$f" || fail "/$f differs from htdocs/$f"
done
kill "$kelp_pid"
wait "$kelp_pid" 2>/dev/null || true
kelp_pid=""

echo "== a library lost after configuring: the build stops"
rm "$tree/node_modules" "$tree/htdocs/js/sammy.js"
if cmake --build "$tmp/b" --target kelp -j "$jobs" >"$tmp/rebuild.log" 2>&1; then
  fail "built without js/sammy.js"
fi
grep -q "Run tools/install.sh first" "$tmp/rebuild.log" || { tail -20 "$tmp/rebuild.log"; fail "no set-up command named"; }

echo "== the generator refuses a tree that lacks one of the page's files"
cp -a "$tree/htdocs" "$tmp/htdocs"
cp "$src/htdocs/js/sammy.js" "$tmp/htdocs/js/sammy.js"
for lost in js/mpd.js fonts/material-icons.woff2 index.html; do
  mv "$tmp/htdocs/$lost" "$tmp/lost"
  if cmake -DHTDOCS="$tmp/htdocs" -DOUT_TABLE="$tmp/t.cpp" -DOUT_DATA="$tmp/d.S" \
      -P "$tree/tools/gen_assets.cmake" >"$tmp/gen.log" 2>&1; then
    fail "generated a bundle without $lost"
  fi
  grep -q "lacks files that the page loads" "$tmp/gen.log" && grep -q "$lost" "$tmp/gen.log" ||
    { cat "$tmp/gen.log"; fail "the refusal does not name $lost"; }
  [ ! -e "$tmp/t.cpp" ] || fail "a table was written without $lost"
  mv "$tmp/lost" "$tmp/htdocs/$lost"
done
cmake -DHTDOCS="$tmp/htdocs" -DOUT_TABLE="$tmp/t.cpp" -DOUT_DATA="$tmp/d.S" \
  -P "$tree/tools/gen_assets.cmake" || fail "the complete tree was refused"
echo "fresh tree: all checks passed"
