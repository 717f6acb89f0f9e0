/*
 * Measures how regularly kelp pushes "state" messages while a flood keeps it busy.
 * largest_state_gap() connects the pages, waits for a push on each, starts the flood on its own
 * thread and times every page on a separate thread up to a shared end. The flood makers return
 * closures that watch the stop flag, which is raised only after the watchers have been joined, so
 * the load lasts through the whole watch.
 */
#include "push_watch.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "ws_client.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The longest stretch without a "state" on `page` until `end`.
double watch_page(WsClient &page, Clock::time_point end) {
  page.collect(0); // what came before the watch
  Clock::time_point last = Clock::now();
  double worst = 0;
  for (;;) {
    Clock::time_point now = Clock::now();
    if (now >= end) break;
    // The cast drops fractions, so 0.4 ms left would give a time-out of 0; the added 1 makes it 1
    // ms.
    auto m = page.receive((int)ms_between(now, end) + 1);
    if (!m) break;
    if (m->find("\"type\":\"state\"") == std::string::npos) continue;
    now = Clock::now();
    worst = std::max(worst, ms_between(last, now));
    last = now;
  }
  // The tail counts too, so a page that closes early is charged up to `end`. With states at 900
  // and 1900 ms of a 4000 ms watch, the result is 2100.
  return std::max(worst, ms_between(last, std::max(Clock::now(), end)));
}

} // namespace

double largest_state_gap(int port, int pages, int watch_ms, const Flood &flood,
                         long *done) {
  std::vector<std::unique_ptr<WsClient>> watching;
  for (int i = 0; i < pages; ++i) {
    watching.push_back(std::make_unique<WsClient>());
    watching.back()->connect(port);
  }
  // Every page has had a push, so the watch starts on an even footing.
  for (auto &page : watching)
    page->receive_containing("\"type\":\"state\"", 3000);
  std::atomic<bool> stop{false};
  std::atomic<long> count{0};
  std::thread flooder([&] { flood(stop, count); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Clock::time_point end = Clock::now() + std::chrono::milliseconds(watch_ms);
  // Sized before the threads start, so each watcher writes its own element without a lock.
  std::vector<double> worst(pages, 0);
  std::vector<std::thread> watchers;
  for (int i = 0; i < pages; ++i)
    watchers.emplace_back([&, i] { worst[i] = watch_page(*watching[i], end); });
  for (auto &w : watchers)
    w.join();
  stop = true;
  flooder.join();
  if (done != nullptr) *done = count;
  // For an empty vector max_element returns end(), which must not be dereferenced.
  return pages == 0 ? 0 : *std::max_element(worst.begin(), worst.end());
}

Flood hook_request_flood(int port, int clients) {
  return [port, clients](std::atomic<bool> &stop, std::atomic<long> &done) {
    std::vector<std::thread> loops;
    for (int i = 0; i < clients; ++i)
      loops.emplace_back([&] {
        while (!stop) {
          HttpClient c;
          if (!c.connect(port)) continue;
          // Reuses one connection until a send or read fails; the outer loop then opens another.
          while (
              !stop &&
              c.send("GET /p/attach?t=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
            auto r = c.read_response(5000);
            if (!r) break;
            done += r->status == 200;
          }
        }
      });
    for (auto &l : loops)
      l.join();
  };
}

Flood page_command_flood(int port) {
  return [port](std::atomic<bool> &stop, std::atomic<long> &done) {
    WsClient page;
    if (!page.connect(port)) return;
    // Sent in turn: n = 0 adds, 1 clears, 2 sets the volume, 3 adds again, so the queue is cleared
    // between adds.
    const char *commands[] = {"MPD_API_ADD_TRACK,many", "MPD_API_RM_ALL",
                              "MPD_API_SET_VOLUME,40"};
    // A send waits while kelp reads slower than we write.
    for (long n = 0; !stop && page.send(commands[n % 3], 5000); ++n)
      done++;
  };
}
