// What a cover picture costs through kelp: a 500 KB embedded picture asked
// for the first time (read from MPD) and again (from kelp's memory), each
// against a plain libmpdclient client reading the same picture from the
// same MPD in the same run (the floor); and the longest gap between two
// "state" messages seen by a watching page while 20 different pictures
// are fetched. Prints medians and maxima.
//
//   cmake --build <build> --target bench_albumart_cost
//   <build>/bench/albumart_cost [songs]
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <mpd/client.h>

#include "bench_support.h"
#include "http_client.h"
#include "kelp_process.h"
#include "mpd_fixture.h"
#include "ws_client.h"

namespace {

using Clock = BenchClock;
const size_t kPictureBytes = 500 * 1000;

double maximum(const std::vector<double> &v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// A JPEG's first bytes, then bytes that differ per song (no two pictures
// alike), to kPictureBytes.
std::string picture(int song) {
  std::string data = read_test_file(std::string(KELP_SOURCE_DIR) +
                                    "/tools/library/aurora-embedded.jpg");
  unsigned state = 2166136261u ^ (unsigned)song;
  while (data.size() < kPictureBytes) {
    state = state * 1103515245u + 12345u;
    data += (char)(state >> 16);
  }
  return data;
}

std::string song_uri(int i) { return "bench/" + std::to_string(i) + ".flac"; }

// `count` songs, each embedding its own 500 KB picture.
bool make_library(const std::string &music, int count) {
  MpdFixture generated;
  if (!generated.start()) return false;
  std::string tone = read_test_file(generated.music_dir() + "/odd/quote.flac");
  for (int i = 0; i < count; i++) {
    std::string song = music + "/" + song_uri(i);
    std::string pic = music + "/.pictures/" + std::to_string(i) + ".jpg";
    if (!write_test_file(song, tone) || !write_test_file(pic, picture(i)))
      return false;
    if (!run({"metaflac", "--import-picture-from=3|image/jpeg|||" + pic, song}))
      return false;
  }
  return true;
}

// One GET of the song's picture on the kept-alive connection; the time
// until the last byte, or -1 when the answer is not the picture.
double timed_get(HttpClient &http, int song) {
  std::string request = "GET /albumart?uri=bench%2F" + std::to_string(song) +
                        ".flac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  Clock::time_point start = Clock::now();
  if (!http.send(request)) return -1;
  auto r = http.read_response(10000);
  double ms = ms_since(start);
  return r && r->status == 200 && r->body.size() == kPictureBytes ? ms : -1;
}

// The floor: the same picture read by a plain libmpdclient client with the
// same chunk size.
double timed_floor(struct mpd_connection *conn, int song) {
  static std::vector<unsigned char> buffer(1024 * 1024);
  std::string uri = song_uri(song);
  Clock::time_point start = Clock::now();
  size_t have = 0;
  for (;;) {
    int n = mpd_run_readpicture(conn, uri.c_str(), (unsigned)have,
                                buffer.data(), buffer.size());
    if (n <= 0) break;
    have += (size_t)n;
    if (have >= kPictureBytes) break;
  }
  double ms = ms_since(start);
  return have == kPictureBytes ? ms : -1;
}

} // namespace

int main(int argc, char **argv) {
  int songs = argc > 1 ? atoi(argv[1]) : 20;
  if (songs < 1) songs = 20;
  MpdFixture mpd;
  std::string music = mpd.dir() + "/bench-music";
  if (!make_library(music, songs)) {
    fprintf(stderr, "could not make the library (metaflac, sox)\n");
    return 1;
  }
  mpd.use_music_dir(music);
  if (!mpd.start()) {
    fprintf(stderr, "MPD did not start:\n%s", mpd.log().c_str());
    return 1;
  }
  KelpProcess kelp;
  KelpOptions options;
  options.args = {"-h", "127.0.0.1", "-p", std::to_string(mpd.port())};
  if (!kelp.start(options) || !kelp.wait_for_output("MPD connected.\n", 5000)) {
    fprintf(stderr, "kelp did not start:\n%s", kelp.err().c_str());
    return 1;
  }
  struct mpd_connection *floor =
      mpd_connection_new("127.0.0.1", (unsigned)mpd.port(), 10000);
  if (mpd_connection_get_error(floor) != MPD_ERROR_SUCCESS ||
      !mpd_run_binarylimit(floor, 1024 * 1024)) {
    fprintf(stderr, "floor client: %s\n",
            mpd_connection_get_error_message(floor));
    return 1;
  }

  Watcher watcher;
  if (!watcher.page.connect(kelp.port())) {
    fprintf(stderr, "no WebSocket\n");
    return 1;
  }
  watcher.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500)); // steady ticks

  HttpClient http;
  if (!http.connect(kelp.port())) return 1;
  std::vector<double> first, floor_ms, repeated;
  Clock::time_point window_start = Clock::now();
  for (int i = 0; i < songs; i++) {
    first.push_back(timed_get(http, i));
    floor_ms.push_back(timed_floor(floor, i));
  }
  Clock::time_point window_end = Clock::now();
  for (int round = 0; round < 10; round++)
    for (int i = 0; i < songs; i++)
      repeated.push_back(timed_get(http, i));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  double gap =
      watcher.longest_gap(window_start - std::chrono::milliseconds(1000),
                          window_end + std::chrono::milliseconds(1000));

  for (const auto *v : {&first, &floor_ms, &repeated})
    if (std::find(v->begin(), v->end(), -1.0) != v->end()) {
      fprintf(stderr, "a request did not bring the picture\n");
      return 1;
    }
  printf("%d songs, %zu-byte embedded JPEG each\n", songs, kPictureBytes);
  printf("first request (from MPD): median %.2f ms, max %.2f ms\n",
         median(first), maximum(first));
  printf("floor (libmpdclient readpicture, same MPD): median %.2f ms, max %.2f "
         "ms\n",
         median(floor_ms), maximum(floor_ms));
  printf("ratio first/floor: %.2f\n", median(first) / median(floor_ms));
  printf("repeated request (from kelp's cache, %zu): median %.3f ms, max %.3f "
         "ms\n",
         repeated.size(), median(repeated), maximum(repeated));
  printf("longest gap between \"state\" messages while the %d pictures were "
         "fetched "
         "(%.0f ms): %.0f ms\n",
         songs,
         std::chrono::duration<double, std::milli>(window_end - window_start)
             .count(),
         gap);
  mpd_connection_free(floor);
  return 0;
}
