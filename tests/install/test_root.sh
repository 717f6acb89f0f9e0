# The cached Debian root that the package tests install into: a minimal
# Debian of the machine's own release (debootstrap --variant=minbase) with
# the package's dependencies, systemd and MPD, made once per release,
# mirror and dependency set under BUILD_DIR/test-root-cache and shared by
# the tests (they copy it). Sourced; needs $build, $deb, fail and skip.
#
#   . test_root.sh; base_root    sets $base, or skips (77) when debootstrap
#                                fails three times (no mirror answers)
base_root() {
  # The release and its mirror, as this machine's own apt sources name them.
  . /etc/os-release
  release=${VERSION_CODENAME:?no VERSION_CODENAME in /etc/os-release}
  mirror=$(
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      awk -v rel="$release" 'BEGIN { RS = ""; FS = "\n" }
        {
          types = ""; uris = ""; suites = ""
          for (i = 1; i <= NF; i++) {
            if ($i ~ /^Types:/) types = $i
            if ($i ~ /^URIs:/) uris = $i
            if ($i ~ /^Suites:/) suites = $i
          }
          if (types ~ /[ \t]deb([ \t]|$)/ && (suites " ") ~ ("[ \t]" rel "[ \t]")) {
            split(uris, u, /[ \t]+/); print u[2]; exit
          }
        }' "$f"
    done
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      sed 's/\[[^]]*\]//' | awk -v rel="$release" '$1 == "deb" && $3 == rel { print $2 }'
  )
  mirror=$(echo "$mirror" | grep -E '^(https?|file):' | head -n 1)
  [ -n "$mirror" ] || fail "no apt source for $release found on this machine"

  # The package's dependencies, without versions or alternatives, and what
  # the booted test runs: systemd as init, and MPD as a service.
  deps=$({ dpkg-deb -f "$deb" Depends | tr ',' '\n'; printf 'systemd\nsystemd-sysv\nmpd\n'; } |
    sed 's/|.*//; s/(.*)//; s/ //g' | grep . | sort -u | paste -sd, -)

  # The base root, made once per release and dependency set.
  cache=$build/test-root-cache
  mkdir -p "$cache"
  key=$(printf '%s %s %s\n' "$release" "$mirror" "$deps" | sha1sum | cut -c1-12)
  base=$cache/$release-$key
  (
    flock 9
    if ! [ -f "$base/.complete" ]; then
      rm -rf "$cache/$release-"*
      made=no
      for attempt in 1 2 3; do
        work=$cache/work.$$
        rm -rf "$work"
        echo "debootstrap $release (attempt $attempt, includes $deps)"
        if debootstrap --variant=minbase --include="$deps" "$release" "$work" "$mirror" \
            >"$cache/debootstrap.log" 2>&1; then
          made=yes
          break
        fi
        tail -5 "$cache/debootstrap.log" >&2
        rm -rf "$work"
        sleep 5
      done
      [ $made = yes ] || exit 77
      touch "$work/.complete"
      mv "$work" "$base"
    fi
  ) 9>"$cache/lock" || {
    rc=$?
    [ $rc = 77 ] && skip "debootstrap failed three times (see $cache/debootstrap.log)"
    fail "making the base root"
  }
}
