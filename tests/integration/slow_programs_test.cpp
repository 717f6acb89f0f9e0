// An event script that hangs, through the real binary with MPD playing:
// each run is killed at its limit with one log line, the hook endpoint
// answers with what the script printed so far, and the watching pages'
// states stop for no longer than the limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device_fakes.h"
#include "hook_endpoint.h"
#include "http_client.h"
#include "kelp_process.h"
#include "link_pages.h"
#include "mpd_fixture.h"
#include "shell_programs.h"
#include "suite_env.h"
#include "ws_client.h"

namespace {

using Clock = std::chrono::steady_clock;

long long ms_between(Clock::time_point a, Clock::time_point b) {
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

TEST(SlowPrograms, HangingEventScriptIsKilledAtItsLimit) {
  MpdFixture server;
  ASSERT_TRUE(server.start()) << server.log();
  // Playing, so that no "stop" hook runs at every tick.
  ASSERT_TRUE(server.set_queue({"long/Steady Tone.flac"}));
  server.mpc({"play"});
  ASSERT_EQ(server.status_field("state"), "play");

  DeviceWorld world;
  std::string script = world.sysroot() + "/home/pi/misc/kelp_event.sh";
  write_test_file(script, "#!/bin/sh\nprintf '[1]\\n'\nsleep 60\n", 0755);
  ASSERT_TRUE(world.start(mpd_address_args(server))) << world.kelp.err();
  ASSERT_TRUE(world.kelp.wait_for_output("MPD connected.\n", 5000));

  Watchers watchers;
  ASSERT_TRUE(watchers.open(world.kelp.port(), 3));
  WsClient asking;
  ASSERT_TRUE(asking.connect(world.kelp.port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  // The endpoint answers with the output printed before the script hung.
  auto asked = Clock::now();
  auto r = http_get(world.kelp.port(), "/p/attach?t=1", "",
                    HOOK_ENDPOINT_LIMIT_MS + 3000);
  long long took = ms_between(asked, Clock::now());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "[1]");
  EXPECT_GE(took, HOOK_ENDPOINT_LIMIT_MS - 100);
  EXPECT_LE(took, HOOK_ENDPOINT_LIMIT_MS + 1000);
  EXPECT_TRUE(
      world.kelp.wait_for_output("command timed out: " + script + " p\n", 1000))
      << world.kelp.err();

  // A hook run through the shell: the browse listing follows the time-out.
  ASSERT_TRUE(asking.send("MPD_API_GET_BROWSE,0,/"));
  auto browse = asking.receive_containing("\"type\":\"browse\"",
                                          EVENT_HOOK_LIMIT_MS + 3000);
  EXPECT_TRUE(browse);
  EXPECT_TRUE(world.kelp.wait_for_output(
      "command timed out: " + script + " browse\n", 1000))
      << world.kelp.err();

  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  long long gap = watchers.largest_gap();
  ::testing::Test::RecordProperty("largest_state_gap_ms", std::to_string(gap));
  ::testing::Test::RecordProperty("hook_answer_ms", std::to_string(took));
  EXPECT_GT(gap, 0);
  EXPECT_LE(gap, std::max(HOOK_ENDPOINT_LIMIT_MS, EVENT_HOOK_LIMIT_MS) + 1500);
  EXPECT_EQ(world.kelp.count_output("command timed out: "), 2);
}

} // namespace
