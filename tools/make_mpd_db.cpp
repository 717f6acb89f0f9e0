// Writes an MPD database file (the plain text form that MPD's "simple"
// database loads, uncompressed) for songs that exist only in it: MPD serves
// their tags, lists, searches and queues them without any audio file, so a
// test or benchmark MPD holds a large library within seconds of starting.
// Playing such a song fails; nothing else notices.
//
//   make_mpd_db big FILE    the large generated library (below)
//   make_mpd_db songs FILE  songs read from standard input, one a line:
//                           uri TAB Tag=Value TAB Tag=Value ...
//
// Tags are MPD's own names (Artist, AlbumArtist, AlbumArtistSort, Track,
// Disc, ...); "Time=seconds" sets the duration (default 1). A tag may be
// given more than once. Exit status 2 for a bad line or an unknown tag.
//
// The large library: 100,000 songs by 5,000 album artists, two albums of
// ten songs each per artist (10,000 albums), with long UTF-8 names, genres,
// dates, discs and "n/10" tracks. Every seventh artist's name begins with
// "The ". Every tenth artist's albums carry no AlbumArtist tag (their songs
// count under their Artist, as MPD counts them). Every fifth song's title holds
// the word "Blue" (20,000 songs); no other text holds "blue" in any letter
// case. Layout:
//   flat/NNNN <title>.flac                      albums 0-499, 5,000 songs
//   a/<NNNN artist>/<album>/NN <title>.flac     albums 500-1499, 10,000 songs
//   b/...                                       albums 1500-6499, 50,000 songs
//   c/...                                       albums 6500-9999, 35,000 songs
// Deterministic: the same file every time.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// The tags Debian's MPD 0.23 knows, in the order it writes them. MPD
// discards a database whose list differs from its own.
const char *const known_tags[] = {
    "Artist",
    "ArtistSort",
    "Album",
    "AlbumSort",
    "AlbumArtist",
    "AlbumArtistSort",
    "Title",
    "Track",
    "Name",
    "Genre",
    "Date",
    "OriginalDate",
    "Composer",
    "ComposerSort",
    "Performer",
    "Conductor",
    "Work",
    "Movement",
    "MovementNumber",
    "Ensemble",
    "Location",
    "Grouping",
    "Disc",
    "Label",
    "MUSICBRAINZ_ARTISTID",
    "MUSICBRAINZ_ALBUMID",
    "MUSICBRAINZ_ALBUMARTISTID",
    "MUSICBRAINZ_TRACKID",
    "MUSICBRAINZ_RELEASETRACKID",
    "MUSICBRAINZ_WORKID",
};

bool known_tag(const std::string &name) {
  for (const char *t : known_tags)
    if (name == t) return true;
  return false;
}

struct Song {
  std::string name; // file name within its directory
  std::string time = "1.000000";
  std::vector<std::pair<std::string, std::string>> tags;
};

struct Dir {
  std::map<std::string, std::unique_ptr<Dir>> dirs; // sorted by name
  std::vector<Song> songs;
};

// The directory that holds `uri`, made on the way; `name` gets the file name.
Dir &dir_of(Dir &root, const std::string &uri, std::string &name) {
  Dir *d = &root;
  size_t start = 0, slash;
  while ((slash = uri.find('/', start)) != std::string::npos) {
    std::unique_ptr<Dir> &child = d->dirs[uri.substr(start, slash - start)];
    if (!child) child = std::make_unique<Dir>();
    d = child.get();
    start = slash + 1;
  }
  name = uri.substr(start);
  return *d;
}

const char *const mtime = "1700000000";

void write_dir(FILE *out, const Dir &d, const std::string &path) {
  for (const auto &[name, child] : d.dirs) {
    std::string sub = path.empty() ? name : path + "/" + name;
    fprintf(out, "directory: %s\nmtime: %s\nbegin: %s\n", name.c_str(), mtime,
            sub.c_str());
    write_dir(out, *child, sub);
    fprintf(out, "end: %s\n", sub.c_str());
  }
  for (const Song &s : d.songs) {
    fprintf(out, "song_begin: %s\nTime: %s\n", s.name.c_str(), s.time.c_str());
    for (const auto &[tag, value] : s.tags)
      fprintf(out, "%s: %s\n", tag.c_str(), value.c_str());
    fprintf(out, "Format: 44100:16:2\nmtime: %s\nsong_end\n", mtime);
  }
}

bool write_database(const char *file, const Dir &root) {
  std::string tmp = std::string(file) + ".tmp";
  FILE *out = fopen(tmp.c_str(), "w");
  if (out == nullptr) {
    fprintf(stderr, "make_mpd_db: %s: %s\n", tmp.c_str(), strerror(errno));
    return false;
  }
  static char buffer[1 << 20];
  setvbuf(out, buffer, _IOFBF, sizeof buffer);
  fputs("info_begin\nformat: 2\nmpd_version: 0.23.12\nfs_charset: UTF-8\n",
        out);
  for (const char *t : known_tags)
    fprintf(out, "tag: %s\n", t);
  fputs("info_end\n", out);
  write_dir(out, root, "");
  bool ok = fflush(out) == 0 && ferror(out) == 0;
  ok = fclose(out) == 0 && ok;
  if (ok && rename(tmp.c_str(), file) != 0) ok = false;
  if (!ok) fprintf(stderr, "make_mpd_db: cannot write %s\n", file);
  return ok;
}

// One line of MPD's database holds one value: no line break, no other
// control character, no empty name.
bool plain_text(const std::string &s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

bool read_songs(Dir &root) {
  char *line = nullptr;
  size_t cap = 0;
  ssize_t n;
  int number = 0;
  while ((n = getline(&line, &cap, stdin)) > 0) {
    ++number;
    std::string text(line, (size_t)n);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.empty()) continue;
    std::vector<std::string> fields;
    size_t start = 0, tab;
    while ((tab = text.find('\t', start)) != std::string::npos) {
      fields.push_back(text.substr(start, tab - start));
      start = tab + 1;
    }
    fields.push_back(text.substr(start));
    Song song;
    const std::string &uri = fields[0];
    bool ok = !uri.empty() && uri.front() != '/' && uri.back() != '/' &&
              plain_text(uri);
    for (size_t i = 1; ok && i < fields.size(); ++i) {
      size_t eq = fields[i].find('=');
      std::string tag = fields[i].substr(0, eq);
      std::string value =
          eq == std::string::npos ? "" : fields[i].substr(eq + 1);
      if (eq == std::string::npos || !plain_text(value)) {
        ok = false;
      } else if (tag == "Time") {
        song.time = value;
      } else if (known_tag(tag)) {
        song.tags.emplace_back(tag, value);
      } else {
        fprintf(stderr, "make_mpd_db: line %d: unknown tag %s\n", number,
                tag.c_str());
        ok = false;
      }
    }
    if (!ok) {
      fprintf(stderr, "make_mpd_db: line %d is not uri TAB Tag=Value...\n",
              number);
      free(line);
      return false;
    }
    dir_of(root, uri, song.name).songs.push_back(std::move(song));
  }
  free(line);
  return true;
}

// Words for the generated names: long UTF-8 texts of several scripts,
// none holding "blue".
const char *const words[] = {
    "Ångström", "Ωμέγα",   "Łódź",    "Café",        "Niño",        "Straße",
    "Дорога",   "Čárka",   "Fjörður", "Ürümqi",      "Señorita",    "Θάλασσα",
    "Æther",    "Øresund", "Crème",   "Brûlée",      "Kraków",      "Ñandú",
    "Göteborg", "Река",    "Żółw",    "Mañana",      "Ēnergija",    "Ķekava",
    "Šiauliai", "Jökull",  "Ça",      "Déjà",        "Vu",          "Naïve",
    "Façade",   "Über",    "Résumé",  "Coöperation", "Smörgåsbord", "Piñata",
    "Fiancée",  "Москва",  "Αθήνα",   "Zürich",      "Evening",     "Morning",
    "Harbour",  "Lantern", "Meadow",  "Orchard",     "Granite",     "Ember",
    "Willow",   "Cascade", "Hollow",  "Silver",      "Copper",      "Amber",
    "Violet",   "Crimson", "Scarlet", "Golden",      "Emerald",     "Ivory",
    "Thunder",  "Whisper", "Shadow",  "Mirror",      "Horizon",     "Velvet",
    "Echo",     "Falcon",  "Raven",   "Sparrow",
};
const int word_count = sizeof words / sizeof words[0];

const char *const genres[] = {
    "Rock", "Jazz",    "Classical", "Folk",   "Électronique", "Hip-Hop", "Soul",
    "Funk", "Ambient", "Música",    "Reggae", "Country",      "Metal",   "Punk",
    "Pop",  "Chanson", "Tango",     "Fado",   "Opera",        "Swing",
};

// `count` words chosen from `seed`, joined by blanks.
std::string phrase(unsigned seed, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) {
    seed = seed * 1103515245u + 12345u;
    if (i > 0) s += ' ';
    s += words[(seed >> 8) % word_count];
  }
  return s;
}

std::string number(int value, int width) {
  char b[16];
  snprintf(b, sizeof b, "%0*d", width, value);
  return b;
}

void generate_big(Dir &root) {
  const int artists = 5000, albums_per_artist = 2, songs_per_album = 10;
  for (int a = 0; a < artists; ++a) {
    std::string artist =
        phrase((unsigned)a * 7919u + 1, 3 + a % 5) + " " + number(a, 4);
    if (a % 7 == 3) artist = "The " + artist;
    bool has_album_artist = a % 10 != 9;
    for (int k = 0; k < albums_per_artist; ++k) {
      int album_index = a * albums_per_artist + k;
      std::string album =
          phrase((unsigned)album_index * 104729u + 7, 2 + album_index % 6) +
          " " + number(album_index, 5);
      std::string date = std::to_string(1950 + (album_index * 37) % 75);
      const char *genre = genres[album_index % 20];
      std::string dir;
      if (album_index < 500)
        dir = "flat/";
      else
        dir = std::string(album_index < 1500   ? "a/"
                          : album_index < 6500 ? "b/"
                                               : "c/") +
              number(a, 4) + " " + artist + "/" + album + "/";
      for (int t = 1; t <= songs_per_album; ++t) {
        int index = album_index * songs_per_album + (t - 1);
        std::string title = phrase((unsigned)index * 31337u + 3, 3 + index % 9);
        if (index % 5 == 0) title = "Blue " + title;
        title += " " + number(index, 6);
        std::string name = dir == "flat/"
                               ? number(index, 4) + " " + title + ".flac"
                               : number(t, 2) + " " + title + ".flac";
        Song song;
        std::string uri = dir + name;
        Dir &holder = dir_of(root, uri, song.name);
        song.time = std::to_string(120 + (index * 53) % 300) + ".000000";
        std::string song_artist = artist;
        // A guest on one song of each album that names its album artist
        // (MPD counts a song without one under its Artist).
        if (t == 5 && has_album_artist)
          song_artist += " feat. " + phrase((unsigned)index, 2);
        song.tags = {{"Artist", song_artist}, {"Album", album}};
        if (has_album_artist) song.tags.emplace_back("AlbumArtist", artist);
        song.tags.emplace_back("Title", title);
        song.tags.emplace_back("Track", std::to_string(t) + "/" +
                                            std::to_string(songs_per_album));
        song.tags.emplace_back("Genre", genre);
        song.tags.emplace_back("Date", date);
        if (album_index % 3 == 0)
          song.tags.emplace_back("Composer", phrase((unsigned)a + 11, 2));
        song.tags.emplace_back("Disc", t <= 5 ? "1" : "2");
        holder.songs.push_back(std::move(song));
      }
    }
  }
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3 ||
      (strcmp(argv[1], "big") != 0 && strcmp(argv[1], "songs") != 0)) {
    fprintf(stderr, "usage: %s big|songs FILE\n", argv[0]);
    return 2;
  }
  Dir root;
  if (strcmp(argv[1], "big") == 0)
    generate_big(root);
  else if (!read_songs(root))
    return 2;
  return write_database(argv[2], root) ? 0 : 1;
}
