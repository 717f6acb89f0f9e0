// What the fault tests share: the README's MPD limits and a probe that
// checks, again and again, that a quiet page and the page's files are
// answered at once while MPD misbehaves.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

#include "http_client.h"
#include "ws_client.h"

using Clock = std::chrono::steady_clock;

// The README's limits: 5 s for a whole MPD request, 3 s for a connect.
const int kRequestDeadlineMs = 5000;
const int kConnectTimeoutMs = 3000;
// Far below any wait on MPD, far above what the loop takes to answer.
const int kAtOnceMs = 250;
// A tick starts up to a second after a change; the log comes soon after.
const int kSlackMs = 2000;

inline long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t)
      .count();
}

// For `ms`, every 200 ms: the page answers a ping and kelp serves
// /index.html, each within kAtOnceMs. Returns the slowest answer.
inline long long slowest_answer(int port, WsClient &page, int ms) {
  long long slowest = 0;
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    auto t = Clock::now();
    bool ponged = page.ping(2000);
    slowest = std::max(slowest, ponged ? ms_since(t) : 99999);
    t = Clock::now();
    auto r = http_get(port, "/index.html", "", 2000);
    slowest = std::max(slowest, r && r->status == 200 ? ms_since(t) : 99999);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return slowest;
}
