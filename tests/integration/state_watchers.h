// Pages that time their "state" messages on a thread of their own while a
// test drives kelp, for the tests that show nothing stalls the pages.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link_pages.h"
#include "ws_client.h"

using Clock = std::chrono::steady_clock;

// A state at least this often, on every page, whatever hangs.
const long long kLargestGapMs = 1500;

inline long long ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// Pages that record when each "state" arrives, read by a thread of their own
// while the test drives kelp.
class Watchers {
public:
  bool open(int port, int count) {
    for (int i = 0; i < count; ++i) {
      pages_.push_back(std::make_unique<WsClient>());
      if (!pages_.back()->connect(port)) return false;
      states_.emplace_back();
    }
    thread_ = std::thread([this] { watch(); });
    return true;
  }
  // Stops watching; the largest gap between two states of any page, or
  // -1 when a page saw fewer than two.
  long long largest_gap() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    long long largest = 0;
    for (const auto &times : states_) {
      if (times.size() < 2) return -1;
      for (size_t i = 1; i < times.size(); ++i)
        largest = std::max(largest, ms_between(times[i - 1], times[i]));
    }
    return largest;
  }
  ~Watchers() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

private:
  void watch() {
    while (!stop_) {
      for (size_t i = 0; i < pages_.size(); ++i)
        while (auto m = pages_[i]->receive(10))
          if (is_type(*m, "state")) states_[i].push_back(Clock::now());
    }
  }
  std::vector<std::unique_ptr<WsClient>> pages_;
  std::vector<std::vector<Clock::time_point>> states_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};
