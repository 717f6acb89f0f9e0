// What a cover thumbnail costs: a 192 px thumbnail of a 1000x1000 photo
// JPEG made by kelp's scaler against ImageMagick's `convert -thumbnail`
// (and vipsthumbnail, where installed) on the same file in the same run;
// a thumbnail read back from the disk cache after a restart; and, through
// the real binary on a real MPD, the longest gap between two "state"
// messages of a watching page while 50 thumbnails are made at once.
//
//   cmake --build <build> --target bench_thumbnail_cost
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <turbojpeg.h>

#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "http_client.h"
#include "test_files.h"
#include "thumb_cache.h"
#include "thumbnail.h"

namespace {

// A smooth picture with grain, as a photo is: harder to compress than a
// flat colour, and different for every seed.
std::string photo_jpeg(int side, unsigned seed) {
  std::vector<unsigned char> px((size_t)side * side * 3);
  unsigned state = seed * 2654435761u + 1;
  for (int y = 0; y < side; y++)
    for (int x = 0; x < side; x++) {
      state = state * 1103515245u + 12345u;
      int grain = (int)(state >> 28) - 8;
      unsigned char *p = &px[((size_t)y * side + x) * 3];
      p[0] = (unsigned char)std::clamp(x * 255 / side + grain, 0, 255);
      p[1] = (unsigned char)std::clamp(y * 255 / side + grain, 0, 255);
      p[2] = (unsigned char)std::clamp((int)(seed * 37 % 256) + grain, 0, 255);
    }
  tjhandle tj = tjInitCompress();
  unsigned char *jpeg = nullptr;
  unsigned long len = 0;
  tjCompress2(tj, px.data(), side, 0, side, TJPF_RGB, &jpeg, &len, TJSAMP_420,
              90, 0);
  std::string out((const char *)jpeg, len);
  tjFree(jpeg);
  tjDestroy(tj);
  return out;
}

double timed_program(const std::vector<std::string> &args) {
  BenchClock::time_point start = BenchClock::now();
  return run(args) ? ms_since(start) : -1;
}

void compare_scalers(const std::string &dir) {
  std::string source = photo_jpeg(1000, 1);
  std::string path = dir + "/photo.jpg";
  write_test_file(path, source);
  std::vector<double> kelp_ms, convert_ms, vips_ms;
  size_t thumb_len = 0;
  for (int i = 0; i < 30; i++) {
    unsigned char *out = nullptr;
    BenchClock::time_point start = BenchClock::now();
    thumbnail_make((const unsigned char *)source.data(), source.size(), 192,
                   &out, &thumb_len);
    kelp_ms.push_back(ms_since(start));
    free(out);
  }
  for (int i = 0; i < 10; i++) {
    convert_ms.push_back(timed_program(
        {"convert", path, "-thumbnail", "192x192", dir + "/convert.jpg"}));
    vips_ms.push_back(timed_program(
        {"vipsthumbnail", path, "-s", "192", "-o", dir + "/vips.jpg"}));
  }
  printf("192 px thumbnail of a 1000x1000 JPEG (%zu bytes):\n", source.size());
  printf("  kelp (in process): median %.2f ms, %zu bytes\n", median(kelp_ms),
         thumb_len);
  printf("  convert -thumbnail (whole program): median %.2f ms, %zu bytes\n",
         median(convert_ms), read_test_file(dir + "/convert.jpg").size());
  if (median(vips_ms) > 0)
    printf("  vipsthumbnail (whole program): median %.2f ms\n",
           median(vips_ms));
  else
    printf("  vipsthumbnail: not installed\n");
}

void disk_cache_reads(const std::string &dir) {
  std::string cache = dir + "/cache";
  thumb_cache_open(cache.c_str());
  std::string thumb(9000, 't');
  char key[THUMB_CACHE_MAX_KEY];
  for (int i = 0; i < 50; i++) {
    thumb_cache_key(("song " + std::to_string(i)).c_str(), "1700000000", 192,
                    key);
    thumb_cache_store(key, (const unsigned char *)thumb.data(), thumb.size());
  }
  thumb_cache_close(); // the idle stop; the next start opens it again
  thumb_cache_open(cache.c_str());
  std::vector<double> ms;
  for (int i = 0; i < 50; i++) {
    thumb_cache_key(("song " + std::to_string(i)).c_str(), "1700000000", 192,
                    key);
    unsigned char *data = nullptr;
    size_t len = 0;
    BenchClock::time_point start = BenchClock::now();
    thumb_cache_find(key, &data, &len);
    ms.push_back(ms_since(start));
    free(data);
  }
  thumb_cache_close();
  printf("from the disk cache after a restart: median %.3f ms, max %.3f ms\n",
         median(ms), *std::max_element(ms.begin(), ms.end()));
}

// 50 albums, each with its own 1000x1000 cover file.
bool make_library(const std::string &music, int albums) {
  MpdFixture generated;
  if (!generated.start()) return false;
  std::string tone = read_test_file(generated.music_dir() + "/odd/quote.flac");
  for (int i = 0; i < albums; i++) {
    std::string album = music + "/a" + std::to_string(i);
    if (!write_test_file(album + "/t.flac", tone) ||
        !write_test_file(album + "/cover.jpg", photo_jpeg(1000, 10 + i)))
      return false;
  }
  return true;
}

// The push is once a second, each a tick of the main loop after the change
// of second, so its gaps wander by themselves: the floor is the longest gap
// of the same watching page in windows as long without any picture work,
// alternating with the bursts. Each burst asks another size, so every
// thumbnail is made anew.
int thumbnails_at_once(const std::string &dir, int albums) {
  MpdFixture mpd;
  std::string music = dir + "/music";
  if (!make_library(music, albums)) return 1;
  mpd.use_music_dir(music);
  KelpProcess kelp;
  if (!start_bench_mpd(mpd) || !start_bench_kelp(kelp, mpd)) return 1;
  Watcher watcher;
  if (!watcher.page.connect(kelp.port())) return 1;
  watcher.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  std::vector<double> busy, quiet, burst_ms;
  int made_all = 0;
  const auto second = std::chrono::milliseconds(1000);
  for (int size : {96, 192, 384, 768}) {
    std::vector<std::thread> clients;
    std::atomic<int> made{0};
    BenchClock::time_point start = BenchClock::now();
    for (int i = 0; i < albums; i++)
      clients.emplace_back([&, i] {
        HttpClient http;
        std::string request = "GET /albumart?uri=a" + std::to_string(i) +
                              "%2Ft.flac&size=" + std::to_string(size) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (!http.connect(kelp.port()) || !http.send(request)) return;
        auto r = http.read_response(30000);
        if (r && r->status == 200) made++;
      });
    for (auto &c : clients)
      c.join();
    BenchClock::time_point end = BenchClock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    busy.push_back(watcher.gap_within(start - second, end + second));
    if (getenv("BENCH_DEBUG")) {
      std::lock_guard<std::mutex> g(watcher.lock);
      for (auto t : watcher.states)
        if (t > start - 2 * second && t < end + 2 * second)
          fprintf(stderr, "  state at %+.0f ms (%03ld ms into its second)\n",
                  std::chrono::duration<double, std::milli>(t - start).count(),
                  (long)(std::chrono::duration_cast<std::chrono::milliseconds>(
                             (std::chrono::system_clock::now() -
                              (BenchClock::now() - t))
                                 .time_since_epoch())
                             .count() %
                         1000));
      fprintf(stderr, " burst ends at %+.0f ms\n",
              std::chrono::duration<double, std::milli>(end - start).count());
    }
    burst_ms.push_back(
        std::chrono::duration<double, std::milli>(end - start).count());
    made_all += made;
    BenchClock::time_point calm = BenchClock::now();
    std::this_thread::sleep_for(end - start + 2 * second);
    quiet.push_back(watcher.gap_within(calm, BenchClock::now()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  watcher.longest_gap(BenchClock::now(), BenchClock::now());
  auto most = [](const std::vector<double> &v) {
    return *std::max_element(v.begin(), v.end());
  };
  printf("%d thumbnails at once through kelp, 4 times: %d of %d made, median "
         "%.0f ms a burst\n",
         albums, made_all, 4 * albums, median(burst_ms));
  printf("  longest gap between \"state\" messages: %.0f ms during the "
         "bursts, %.0f ms in as long without pictures (target 1100)\n",
         most(busy), most(quiet));
  return made_all == 4 * albums ? 0 : 1;
}

} // namespace

int main() {
  std::string dir = make_test_dir("thumbnail-bench");
  compare_scalers(dir);
  disk_cache_reads(dir);
  int status = thumbnails_at_once(dir, 50);
  remove_test_dir(dir);
  return status;
}
