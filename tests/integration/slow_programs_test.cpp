// Programs that hang, through the real binary with MPD playing: each run is
// killed at its limit (the README's numbers) with one log line, the asking
// page gets what a failed run gives it, and no other page waits: the
// watching pages' states keep their once-a-second pace throughout.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device_fakes.h"
#include "http_client.h"
#include "kelp_process.h"
#include "link_pages.h"
#include "mpd_fixture.h"
#include "state_watchers.h"
#include "suite_env.h"
#include "ws_client.h"

namespace {

// The README's limit of a hook and a hook request.
const int kHookLimitMs = 3000;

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
  auto r =
      http_get(world.kelp.port(), "/p/attach?t=1", "", kHookLimitMs + 3000);
  long long took = ms_between(asked, Clock::now());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "[1]");
  EXPECT_GE(took, kHookLimitMs - 100);
  EXPECT_LE(took, kHookLimitMs + 1000);
  EXPECT_TRUE(
      world.kelp.wait_for_output("command timed out: " + script + " p\n", 1000))
      << world.kelp.err();

  // A hook run through the shell: the browse listing follows the time-out.
  ASSERT_TRUE(asking.send("MPD_API_GET_BROWSE,0,/"));
  auto browse =
      asking.receive_containing("\"type\":\"browse\"", kHookLimitMs + 3000);
  EXPECT_TRUE(browse);
  EXPECT_TRUE(world.kelp.wait_for_output(
      "command timed out: " + script + " browse\n", 1000))
      << world.kelp.err();

  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  long long gap = watchers.largest_gap();
  ::testing::Test::RecordProperty("largest_state_gap_ms", std::to_string(gap));
  ::testing::Test::RecordProperty("hook_answer_ms", std::to_string(took));
  EXPECT_GT(gap, 0);
  EXPECT_LE(gap, kLargestGapMs);
  EXPECT_EQ(world.kelp.count_output("command timed out: "), 2);
}

} // namespace
