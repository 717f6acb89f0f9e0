#!/bin/sh
# Generates the music library used by the tests and the demo: short FLAC
# tones (sox) with tags (metaflac), laid out to exercise the listings:
# albums, songs with missing tags, awkward names, long texts, and large
# directories, and cover pictures. Stored playlists go into DIR/playlists.
#
#   tools/make_library.sh DIR [--big]
#
# DIR/music and DIR/playlists are created (DIR must not hold them yet).
# Deterministic: the same script always produces the same files. Each
# distinct tone is made once; files with identical tags are hard links.
# The layout is described in tests/support/mpd_fixture.h. Tags are written
# with --no-utf8-convert: they are UTF-8 already, whatever the locale.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
pictures="$here/library" # small one-colour pictures, see solid_pictures.py

[ $# -ge 1 ] || { echo "usage: $0 DIR [--big]" >&2; exit 2; }
out=$1
big=no
[ "${2:-}" = "--big" ] && big=yes

music="$out/music"
lists="$out/playlists"
mkdir -p "$music" "$lists"
tones="$out/.tones"
mkdir -p "$tones"

# tone NAME SECONDS FREQ: a mono 8 kHz sine, made once.
tone() {
  [ -f "$tones/$1.flac" ] ||
    sox -n -r 8000 -c 1 -b 16 "$tones/$1.flac" synth "$2" sine "$3" 2>/dev/null
}

# song PATH TONE TAG=VALUE...: a copy of the tone carrying exactly these tags.
song() {
  dst="$music/$1"
  src="$tones/$2.flac"
  shift 2
  mkdir -p "$(dirname "$dst")"
  cp "$src" "$dst"
  metaflac --remove-all-tags "$dst"
  for t in "$@"; do
    metaflac --no-utf8-convert --set-tag="$t" "$dst"
  done
}

# links DIR COUNT WIDTH SOURCE: COUNT hard links DIR/0001.flac ... of SOURCE.
links() {
  mkdir -p "$music/$1"
  i=1
  while [ "$i" -le "$2" ]; do
    ln "$4" "$music/$1/$(printf "%0${3}d" "$i").flac"
    i=$((i + 1))
  done
}

tone t1 1 440
tone t2 2 523
tone t3 3 659
tone long 600 330

tab=$(printf '\t')

song "albums/Aurora/01 Dawn.flac" t3 "TITLE=Dawn" "ARTIST=Ada Lane" \
  "ALBUM=Aurora" "DATE=2001" "TRACKNUMBER=1"
song "albums/Aurora/02 Noon.flac" t3 "TITLE=Noon" "ARTIST=Ada Lane" \
  "ALBUM=Aurora" "DATE=2001" "TRACKNUMBER=2"
song "albums/Aurora/03 Dusk.flac" t3 "TITLE=Dusk" "ARTIST=Ada Lane" \
  "ALBUM=Aurora" "DATE=2001" "TRACKNUMBER=3"
song "albums/Basalt/01 Stone.flac" t2 "TITLE=Stone" "ARTIST=Bo Ruiz" \
  "ALBUM=Basalt" "DATE=1999" "TRACKNUMBER=1"
song "albums/Basalt/02 Sand.flac" t2 "TITLE=Sand" "ARTIST=Bo Ruiz" \
  "ALBUM=Basalt" "DATE=1999" "TRACKNUMBER=2"
for n in "1 Cloud" "2 Rain"; do
  song "albums/Cirrus/0${n%% *} ${n#* }.flac" t1 "TITLE=${n#* }" \
    "ARTIST=Cleo Marsh" "ALBUM=Cirrus" "ALBUMARTIST=Various Skies" \
    "GENRE=Ambient" "COMPOSER=Dora Quill" "PERFORMER=Eli Brook" \
    "TRACKNUMBER=${n%% *}"
done

# Covers: Aurora's songs carry an embedded picture (red JPEG), Basalt has a
# cover file (blue), Cirrus has both (an embedded green PNG, which MPD
# prefers, and a yellow cover file). No other directory has a picture.
for f in "$music"/albums/Aurora/*.flac; do
  metaflac --import-picture-from="$pictures/aurora-embedded.jpg" "$f"
done
cp "$pictures/basalt-cover.jpg" "$music/albums/Basalt/cover.jpg"
for f in "$music"/albums/Cirrus/*.flac; do
  metaflac --import-picture-from="$pictures/cirrus-embedded.png" "$f"
done
cp "$pictures/cirrus-cover.jpg" "$music/albums/Cirrus/cover.jpg"

song "odd/no title.flac" t1 "ARTIST=Ada Lane" "ALBUM=Oddities"
song "odd/no artist.flac" t1 "TITLE=Nobody Sings" "ALBUM=Oddities"
song "odd/no album.flac" t1 "TITLE=Loose Track" "ARTIST=Ada Lane"
song "odd/quote.flac" t1 "TITLE=Say \"hi\" \\ now${tab}then" \
  "ARTIST=Ada Lane" "ALBUM=Oddities"
song "odd/Café Ünïcode.flac" t1 "TITLE=Ça va — été" \
  "ARTIST=Björk Ångström" "ALBUM=Oddities"
# 4088 bytes: the longest album text that libmpdclient can receive (its
# reply lines, "Album: " and the line feed included, are limited to 4096).
long_album="Long Album $(head -c 4077 /dev/zero | tr '\0' x)"
song "odd/long album 1.flac" t1 "TITLE=Long One" "ARTIST=Ada Lane" \
  "ALBUM=$long_album"
song "odd/long album 2.flac" t1 "TITLE=Long Two" "ARTIST=Ada Lane" \
  "ALBUM=$long_album"
song "a+b c/x+y z.flac" t1 "TITLE=Plus Space" "ARTIST=Bo Ruiz" \
  "ALBUM=Signs"
for d in d1 d2 d3; do
  song "only_dirs/$d/t.flac" t1 "TITLE=Only $d" "ARTIST=Bo Ruiz" \
    "ALBUM=Only Dirs"
done
song "long/Steady Tone.flac" long "TITLE=Steady Tone" "ARTIST=Ada Lane" \
  "ALBUM=Long Player"

# Large directories: one tagged file each, hard-linked.
tagged="$out/.linked"
mkdir -p "$tagged"
mk_link_source() {
  cp "$tones/t1.flac" "$tagged/$1.flac"
  metaflac --remove-all-tags "$tagged/$1.flac"
  shift_name=$1
  shift
  for t in "$@"; do metaflac --no-utf8-convert --set-tag="$t" "$tagged/$shift_name.flac"; done
}
mk_link_source many "ARTIST=Manifold" "ALBUM=Many"
mk_link_source exact500 "ARTIST=Quincunx" "ALBUM=Five Hundred"
mk_link_source hits300 "TITLE=Tercet Song" "ARTIST=Tercet" "ALBUM=Hits"
mk_link_source hits301 "TITLE=Zenith Song" "ARTIST=Zenith" "ALBUM=Hits"
links many 1200 4 "$tagged/many.flac"
links exact500 500 3 "$tagged/exact500.flac"
links hits300 300 3 "$tagged/hits300.flac"
links hits301 301 3 "$tagged/hits301.flac"

if [ "$big" = yes ]; then
  # 520 distinct titles of about 300 bytes each: one listing page of them
  # is larger than a 102400-byte message.
  pad=$(head -c 280 /dev/zero | tr '\0' y)
  mkdir -p "$music/big"
  i=1
  while [ "$i" -le 520 ]; do
    n=$(printf %03d "$i")
    f="$music/big/$n.flac"
    cp "$tones/t1.flac" "$f"
    metaflac --no-utf8-convert --remove-all-tags --set-tag="TITLE=Big $n $pad" \
      --set-tag="ARTIST=Bigband" --set-tag="ALBUM=Big" "$f"
    i=$((i + 1))
  done
fi

printf '%s\n' "albums/Aurora/01 Dawn.flac" "albums/Aurora/02 Noon.flac" \
  "albums/Aurora/03 Dusk.flac" >"$lists/Favourites.m3u"
printf '%s\n' "albums/Basalt/01 Stone.flac" "odd/quote.flac" \
  "albums/Cirrus/02 Rain.flac" >"$lists/Mixed.m3u"

rm -rf "$tones" "$tagged"
