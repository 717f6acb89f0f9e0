// The library listings on the 100,000-song database (make_mpd_db): the
// first and the last page of each through kelp's WebSocket, against a plain
// libmpdclient client making the same MPD requests and reading the same
// answers (the floor), alternating in the same run. kelp keeps a listing
// for its next pages while the library stays; here every request differs
// from the one before it, so every page measured is read from MPD anew.
// A third column gives the next page of the listing that kelp has kept (no
// MPD request; the first page ordered only its own entries, so this one
// orders the whole listing). The two small listings (20 genres, an album's
// 10 songs), whose ratio is kelp's fixed cost per command, are measured
// five times a round; a second table gives the slowest round of each.
//
//   cmake --build <build> --target bench_library_listings
//   <build>/bench/library_listings [rounds]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <mpd/client.h>

#include "bench_support.h"
#include "kelp_process.h"
#include "mpd_fixture.h"
#include "ws_client.h"

namespace {

using Clock = BenchClock;

// Reads what a `list` answers.
void read_pairs(struct mpd_connection *c) {
  struct mpd_pair *p;
  while ((p = mpd_recv_pair(c)) != nullptr)
    mpd_return_pair(c, p);
  mpd_response_finish(c);
}

void list_tags(struct mpd_connection *c, enum mpd_tag_type tag,
               enum mpd_tag_type sort_tag) {
  mpd_search_db_tags(c, tag);
  if (sort_tag != MPD_TAG_UNKNOWN) mpd_search_add_group_tag(c, sort_tag);
  mpd_search_commit(c);
  ack_at_once(c);
  read_pairs(c);
}

void list_albums(struct mpd_connection *c) {
  mpd_search_db_tags(c, MPD_TAG_ALBUM);
  mpd_search_add_group_tag(c, MPD_TAG_ALBUM_ARTIST);
  mpd_search_add_group_tag(c, MPD_TAG_ALBUM_ARTIST_SORT);
  mpd_search_add_group_tag(c, MPD_TAG_DATE);
  mpd_search_commit(c);
  ack_at_once(c);
  read_pairs(c);
}

// The songs of a filter, in windows of 2000 as kelp reads them.
void find_songs(struct mpd_connection *c, enum mpd_tag_type tag,
                const char *value) {
  for (unsigned start = 0;; start += 2000) {
    mpd_search_db_songs(c, true);
    mpd_search_add_tag_constraint(c, MPD_OPERATOR_DEFAULT, tag, value);
    mpd_search_add_window(c, start, start + 2000);
    mpd_search_commit(c);
    ack_at_once(c);
    if (read_songs(c, 1 << 30) < 2000) break;
  }
}

struct Listing {
  const char *label;
  std::string first, last; // the commands for the first and last page
  std::string reply;
  std::function<void(struct mpd_connection *)> floor;
  std::vector<double> first_ms, last_ms, floor_ms, kept_ms;
  // Rounds of this listing per round of the bench: the small listings,
  // where kelp's fixed cost per command weighs most and a moment's load
  // on the machine moves the median, get more of them.
  int repeat = 1;
};

std::string tags(const char *tag, long offset) {
  return std::string("MPD_API_LIBRARY_TAGS,{\"tag\":\"") + tag +
         "\",\"offset\":" + std::to_string(offset) + "}";
}

} // namespace

int main(int argc, char **argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 20;
  pin_time_zone();
  const std::string &db = mpd_fixture_large_database();
  if (db.empty()) return 1;
  MpdFixture server;
  MpdOptions o;
  o.database = db;
  if (!server.start(o)) {
    fprintf(stderr, "MPD did not start:\n%s\n", server.log().c_str());
    return 1;
  }
  KelpProcess kelp;
  if (!start_bench_kelp(kelp, server)) return 1;
  WsClient ws;
  if (!ws.connect(kelp.port())) return 1;
  std::string placement = separate_cpus(kelp.pid(), server.pid());
  struct mpd_connection *c =
      mpd_connection_new("127.0.0.1", (unsigned)server.port(), 10000);
  if (c == nullptr || mpd_connection_get_error(c) != MPD_ERROR_SUCCESS)
    return 1;

  std::vector<Listing> listings = {
      {"tags AlbumArtist (5000)",
       tags("AlbumArtist", 0),
       tags("AlbumArtist", 4900),
       "{\"type\":\"tags\"",
       [](struct mpd_connection *m) {
         list_tags(m, MPD_TAG_ALBUM_ARTIST, MPD_TAG_ALBUM_ARTIST_SORT);
       },
       {},
       {},
       {},
       {}},
      {"tags Artist (14000)",
       tags("Artist", 0),
       tags("Artist", 13900),
       "{\"type\":\"tags\"",
       [](struct mpd_connection *m) {
         list_tags(m, MPD_TAG_ARTIST, MPD_TAG_ARTIST_SORT);
       },
       {},
       {},
       {},
       {}},
      {"tags Genre (20)",
       tags("Genre", 0),
       tags("Genre", 19),
       "{\"type\":\"tags\"",
       [](struct mpd_connection *m) {
         list_tags(m, MPD_TAG_GENRE, MPD_TAG_UNKNOWN);
       },
       {},
       {},
       {},
       {}},
      {"albums by artist (10000)",
       "MPD_API_LIBRARY_ALBUMS,{\"sort\":\"artist\"}",
       "MPD_API_LIBRARY_ALBUMS,{\"sort\":\"artist\",\"offset\":9900}",
       "{\"type\":\"albums\"",
       list_albums,
       {},
       {},
       {},
       {}},
      {"songs of a genre (5000)",
       "MPD_API_LIBRARY_SONGS,{\"filter\":{\"Genre\":\"Rock\"}}",
       "MPD_API_LIBRARY_SONGS,{\"filter\":{\"Genre\":\"Rock\"},"
       "\"offset\":4900}",
       "{\"type\":\"songs\"",
       [](struct mpd_connection *m) { find_songs(m, MPD_TAG_GENRE, "Rock"); },
       {},
       {},
       {},
       {}},
      {"songs of an album (10)",
       "MPD_API_LIBRARY_SONGS,{\"filter\":{\"Album\":\"Αθήνα Meadow Piñata "
       "00007\"}}",
       "MPD_API_LIBRARY_SONGS,{\"filter\":{\"Album\":\"Αθήνα Meadow Piñata "
       "00007\"},\"offset\":9}",
       "{\"type\":\"songs\"",
       [](struct mpd_connection *m) {
         find_songs(m, MPD_TAG_ALBUM, "Αθήνα Meadow Piñata 00007");
       },
       {},
       {},
       {},
       {}},
  };

  for (Listing &l : listings)
    if (strstr(l.label, "(20)") != nullptr ||
        strstr(l.label, "(10)") != nullptr)
      l.repeat = 5;

  // Each kelp request differs from the one before it: the listing is read
  // from MPD anew. The kept page follows the last page of the same listing.
  for (int r = -2; r < rounds; ++r) {
    for (size_t i = 0; i < listings.size(); ++i) {
      Listing &l = listings[i];
      Listing &other = listings[(i + 1) % listings.size()];
      for (int page = 0; page < 2 * l.repeat; ++page) {
        if (!kelp_round(ws, other.first, other.reply)) {
          fprintf(stderr, "no reply to %s\n", other.first.c_str());
          return 1;
        }
        auto t = Clock::now();
        bool first = page % 2 == 0;
        if (!kelp_round(ws, first ? l.first : l.last, l.reply)) {
          fprintf(stderr, "no reply to %s\n", l.first.c_str());
          return 1;
        }
        double k = ms_since(t);
        t = Clock::now();
        if (!kelp_round(ws, first ? l.last : l.first, l.reply)) {
          fprintf(stderr, "no reply to %s\n", l.last.c_str());
          return 1;
        }
        double kept = ms_since(t);
        // The floor, too, follows another listing, so that MPD's caches
        // hold the same for both.
        other.floor(c);
        t = Clock::now();
        l.floor(c);
        double f = ms_since(t);
        if (mpd_connection_get_error(c) != MPD_ERROR_SUCCESS) {
          fprintf(stderr, "floor: %s\n", mpd_connection_get_error_message(c));
          return 1;
        }
        if (r < 0) continue;
        (first ? l.first_ms : l.last_ms).push_back(k);
        l.floor_ms.push_back(f);
        l.kept_ms.push_back(kept);
      }
    }
  }
  mpd_connection_free(c);
  printf("%-26s %9s %9s %9s %7s %7s %9s\n", "listing", "first ms", "last ms",
         "floor ms", "first", "last", "kept ms");
  for (auto &l : listings) {
    double a = median(l.first_ms), b = median(l.last_ms),
           f = median(l.floor_ms), k = median(l.kept_ms);
    printf("%-26s %9.2f %9.2f %9.2f %7.3f %7.3f %9.2f\n", l.label, a, b, f,
           f > 0 ? a / f : 0, f > 0 ? b / f : 0, k);
  }
  // The slowest round of each: a figure that the median hides, such as a
  // page that waited for the loop or for a tick.
  printf("%-26s %9s %9s %9s %7s %7s %9s\n", "slowest round", "first ms",
         "last ms", "floor ms", "first", "last", "kept ms");
  for (auto &l : listings) {
    double a = largest(l.first_ms), b = largest(l.last_ms),
           f = largest(l.floor_ms), k = largest(l.kept_ms);
    printf("%-26s %9.2f %9.2f %9.2f %7.3f %7.3f %9.2f\n", l.label, a, b, f,
           f > 0 ? a / f : 0, f > 0 ? b / f : 0, k);
  }
  printf("(medians and largest of %d rounds, 5 times as many for the small "
         "listings; ratios kelp/floor, target <= 1.15; %s)\n",
         rounds, placement.c_str());
  return 0;
}
