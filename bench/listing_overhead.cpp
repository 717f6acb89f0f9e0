// What kelp adds to MPD's own cost for the listings a page asks for most:
// a queue page of 500 songs, a directory page of the 1200-entry directory,
// a 301-hit search, a page of 500 stored playlists and a playlist of 500
// songs. Each is timed as a round trip through
// kelp's WebSocket and, alternating with it in the same run, as a plain
// libmpdclient client making the same MPD request and reading the same
// songs (the floor). Prints the medians and the ratio kelp/floor.
// With four CPUs or more, the bench, kelp and MPD each run on CPUs of their
// own; BENCH_NO_PIN=1 leaves the placement to the scheduler.
//
//   cmake --build <build> --target bench_listing_overhead
//   <build>/bench/listing_overhead [rounds]
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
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

int read_entities(struct mpd_connection *c, int limit) {
  return read_answer(c, limit, mpd_recv_entity, mpd_entity_free);
}

struct Listing {
  const char *label;
  std::string command; // sent to kelp
  std::string reply;   // how its reply begins
  std::function<int(struct mpd_connection *)> floor;
  std::vector<double> kelp_ms, floor_ms;
};

// One round trip through kelp: the reply to `l`, skipping the pushes.
bool kelp_round(WsClient &ws, const Listing &l) {
  return kelp_round(ws, l.command, l.reply, 5000);
}

} // namespace

int main(int argc, char **argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 200;
  pin_time_zone();
  MpdFixture server;
  if (!start_bench_mpd(server)) return 1;
  // A page of stored playlists: 500 with the fixture's two, one of them of
  // 500 songs, the others empty.
  server.set_queue({"exact500"});
  std::vector<std::string> saves = {"save bench500", "clear"};
  for (int i = 1; i <= 497; ++i)
    saves.push_back("save \"bench list " + std::to_string(i) + "\"");
  server.command(saves);
  server.set_queue({"exact500"});
  // Playing keeps the per-second stop hook of the push cycle out of the way.
  server.command({"repeat 1", "play 0"});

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
      {"queue 500 songs",
       "MPD_API_GET_QUEUE,0",
       "{\"type\":\"queue\"",
       [](struct mpd_connection *m) {
         mpd_send_list_queue_range_meta(m, 0, 500);
         ack_at_once(m);
         return read_entities(m, 1 << 30);
       },
       {},
       {}},
      {"browse many/ (500 of 1200)",
       "MPD_API_GET_BROWSE,0,many",
       "{\"type\":\"browse\"",
       [](struct mpd_connection *m) {
         mpd_send_list_meta(m, "many");
         ack_at_once(m);
         return read_entities(m, 501);
       },
       {},
       {}},
      {"search 301 hits",
       "MPD_API_SEARCH,zenith",
       "{\"type\":\"search\"",
       [](struct mpd_connection *m) {
         mpd_search_db_songs(m, false);
         mpd_search_add_any_tag_constraint(m, MPD_OPERATOR_DEFAULT, "zenith");
         mpd_search_commit(m);
         ack_at_once(m);
         return read_songs(m, 301);
       },
       {},
       {}},
      {"playlists (500)",
       "MPD_API_PLAYLISTS,{\"offset\":0}",
       "{\"type\":\"playlists\"",
       [](struct mpd_connection *m) {
         mpd_send_list_playlists(m);
         ack_at_once(m);
         int n = 0;
         struct mpd_playlist *p;
         while ((p = mpd_recv_playlist(m)) != nullptr) {
           mpd_playlist_free(p);
           ++n;
         }
         mpd_response_finish(m);
         return n;
       },
       {},
       {}},
      {"playlist of 500 songs",
       "MPD_API_PLAYLIST_SONGS,{\"name\":\"bench500\",\"offset\":0}",
       "{\"type\":\"playlist\",\"name\"",
       [](struct mpd_connection *m) {
         mpd_send_list_playlist_meta(m, "bench500");
         ack_at_once(m);
         return read_songs(m, 1 << 30);
       },
       {},
       {}},
  };

  for (int r = -5; r < rounds; ++r) { // five rounds to warm up
    for (auto &l : listings) {
      auto t = Clock::now();
      if (!kelp_round(ws, l)) {
        fprintf(stderr, "no reply from kelp to %s\n", l.command.c_str());
        return 1;
      }
      double k = ms_since(t);
      t = Clock::now();
      l.floor(c);
      double f = ms_since(t);
      if (mpd_connection_get_error(c) != MPD_ERROR_SUCCESS) {
        fprintf(stderr, "floor: %s\n", mpd_connection_get_error_message(c));
        return 1;
      }
      if (r >= 0) {
        l.kelp_ms.push_back(k);
        l.floor_ms.push_back(f);
      }
    }
  }
  mpd_connection_free(c);

  printf("%-28s %12s %12s %8s\n", "listing", "kelp ms", "floor ms", "ratio");
  for (auto &l : listings) {
    double k = median(l.kelp_ms), f = median(l.floor_ms);
    printf("%-28s %12.3f %12.3f %8.3f\n", l.label, k, f, f > 0 ? k / f : 0);
    if (getenv("BENCH_DEBUG")) {
      std::sort(l.kelp_ms.begin(), l.kelp_ms.end());
      std::sort(l.floor_ms.begin(), l.floor_ms.end());
      size_t n = l.kelp_ms.size();
      printf("  kelp min %.2f p10 %.2f p90 %.2f; floor min %.2f p10 %.2f p90 "
             "%.2f\n",
             l.kelp_ms[0], l.kelp_ms[n / 10], l.kelp_ms[n * 9 / 10],
             l.floor_ms[0], l.floor_ms[n / 10], l.floor_ms[n * 9 / 10]);
    }
  }
  // The browse listing runs the event script's browse hook through the
  // shell first; what that alone costs here:
  std::string hook = kelp.dir() + "/sysroot/home/pi/misc/kelp_event.sh browse";
  std::vector<double> hook_ms;
  for (int r = 0; r < 50; ++r) {
    auto t = Clock::now();
    if (system(hook.c_str()) == -1) break;
    hook_ms.push_back(ms_since(t));
  }
  double h = median(hook_ms), bk = median(listings[1].kelp_ms),
         bf = median(listings[1].floor_ms);
  printf("%-28s %12.3f\n", "browse hook alone", h);
  printf("%-28s %12.3f %12.3f %8.3f\n", "browse less its hook", bk - h, bf,
         bf > 0 ? (bk - h) / bf : 0);
  // A round trip through kelp that asks MPD nothing (a refused offset):
  // the part of every kelp figure above that no listing can save.
  Listing refused{"",
                  "MPD_API_PLAYLISTS,{\"offset\":-1}",
                  "{\"type\":\"error\"",
                  nullptr,
                  {},
                  {}};
  std::vector<double> trip_ms;
  for (int r = 0; r < 50; ++r) {
    auto t = Clock::now();
    if (!kelp_round(ws, refused)) break;
    trip_ms.push_back(ms_since(t));
  }
  printf("%-28s %12.3f\n", "round trip, no MPD request", median(trip_ms));
  printf("(medians of %d alternating rounds; target ratio <= 1.15; %s)\n",
         rounds, placement.c_str());
  return 0;
}
