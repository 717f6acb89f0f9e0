// The once-a-second push keeps its pace under load, through the real binary
// and a real MPD: while 50 clients loop hook requests, or one page sends
// commands as fast as it can, five watching pages still get a "state"
// message at least every 1.5 s.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "kelp_process.h"
#include "mpd_fixture.h"
#include "suite_env.h"
#include "ws_client.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kWatchers = 5;
const int kWatchMs = 6000;
const double kLargestGapMs = 1500;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

class TickUnderFlood : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mpd_ = new MpdFixture;
    ASSERT_TRUE(mpd_->start()) << mpd_->log();
    kelp_ = new KelpProcess;
    // A quick event script, as the appliance's is: the flood is of requests,
    // not of slow scripts.
    write_test_file(kelp_->dir() + "/sysroot/home/pi/misc/kelp_event.sh",
                    "#!/bin/sh\necho '[]'\n", 0755);
    KelpOptions o;
    o.args = mpd_address_args(*mpd_);
    ASSERT_TRUE(kelp_->start(o)) << kelp_->err();
    ASSERT_TRUE(kelp_->wait_for_output("MPD connected.", 5000)) << kelp_->err();
  }
  static void TearDownTestSuite() { end_suite(kelp_, mpd_); }

  // Runs `flood` on its own thread until the watch ends, and meanwhile has
  // kWatchers pages watch the push. Returns the longest time any page went
  // without a "state" message (from the start of the watch to its end).
  template <class Flood>
  static double largest_state_gap(Flood flood) {
    std::vector<std::unique_ptr<WsClient>> pages;
    for (int i = 0; i < kWatchers; ++i) {
      pages.push_back(std::make_unique<WsClient>());
      EXPECT_TRUE(pages.back()->connect(kelp_->port()));
      EXPECT_TRUE(pages.back()->receive_containing("\"type\":\"state\"", 3000));
    }
    std::atomic<bool> stop{false};
    std::thread flooder([&] { flood(stop); });
    // Let the flood get going before the watch starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<double> worst(kWatchers, 0);
    std::vector<std::thread> watchers;
    Clock::time_point start = Clock::now();
    Clock::time_point end = start + std::chrono::milliseconds(kWatchMs);
    for (int i = 0; i < kWatchers; ++i)
      watchers.emplace_back([&, i] {
        pages[i]->collect(0);  // what came before the watch
        Clock::time_point last = Clock::now();
        for (;;) {
          Clock::time_point now = Clock::now();
          if (now >= end) break;
          auto m = pages[i]->receive((int)ms_between(now, end) + 1);
          if (!m) break;
          if (m->find("\"type\":\"state\"") == std::string::npos) continue;
          now = Clock::now();
          worst[i] = std::max(worst[i], ms_between(last, now));
          last = now;
        }
        worst[i] = std::max(worst[i], ms_between(last, std::max(Clock::now(), end)));
      });
    for (auto &w : watchers) w.join();
    stop = true;
    flooder.join();
    double largest = 0;
    for (double w : worst) largest = std::max(largest, w);
    return largest;
  }

  static MpdFixture *mpd_;
  static KelpProcess *kelp_;
};
MpdFixture *TickUnderFlood::mpd_ = nullptr;
KelpProcess *TickUnderFlood::kelp_ = nullptr;

TEST_F(TickUnderFlood, HookRequestsFromFiftyClients) {
  std::atomic<long> answered{0};
  double gap = largest_state_gap([&](std::atomic<bool> &stop) {
    std::vector<std::thread> loops;
    for (int i = 0; i < 50; ++i)
      loops.emplace_back([&] {
        while (!stop) {
          HttpClient c;
          if (!c.connect(kelp_->port())) continue;
          while (!stop && c.send("GET /p/attach?t=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
            auto r = c.read_response(5000);
            if (!r) break;
            answered += r->status == 200 && r->body == "[]";
          }
        }
      });
    for (auto &l : loops) l.join();
  });
  EXPECT_LE(gap, kLargestGapMs);
  EXPECT_GT(answered.load(), 50) << "the flood did not reach the endpoint";
}

TEST_F(TickUnderFlood, CommandsFromOnePage) {
  std::atomic<long> sent{0};
  double gap = largest_state_gap([&](std::atomic<bool> &stop) {
    WsClient page;
    ASSERT_TRUE(page.connect(kelp_->port()));
    // Commands that keep MPD busy and get no reply: filling the queue with
    // a directory of 1200 songs and clearing it again.
    const char *commands[] = {"MPD_API_ADD_TRACK,many", "MPD_API_RM_ALL",
                              "MPD_API_SET_VOLUME,40"};
    // Sends wait while kelp reads slower than we write.
    while (!stop && page.send(commands[sent % 3], 5000)) sent++;
  });
  EXPECT_LE(gap, kLargestGapMs);
  EXPECT_GT(sent.load(), 300) << "the flood did not get going";
  EXPECT_EQ(mpd_->status_field("volume"), "40");
}

} // namespace
