// Programs that would sleep for two minutes hold nobody but the page that
// asked for them: each is ended at its limit (the README's numbers) and its
// page answered as after a failed run, and the other pages' states keep
// their once-a-second pace throughout.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device_fakes.h"
#include "http_client.h"
#include "hung_mount.h"
#include "kelp_process.h"
#include "mpd_fixture.h"
#include "recorder.h"
#include "state_watchers.h"
#include "suite_env.h"
#include "ws_client.h"

namespace {

const int kHookLimitMs = 3000;
const int kDashboardLimitMs = 10000;
const int kPluginLimitMs = 60000;

// Milliseconds from `since` until `page` gets a message containing
// `needle`, or -1.
long long reply_after(WsClient &page, const std::string &needle,
                      Clock::time_point since, int timeout_ms) {
  auto m = page.receive_containing(needle, timeout_ms);
  return m ? ms_between(since, Clock::now()) : -1;
}

// A hook, the dashboard script and a plug-in that would each sleep for two
// minutes, asked for by three pages at once: each is ended at its own limit
// and its page answered as after a failed run; the page that ran the hook
// has its next command answered after it, in order; the other pages never
// wait.
TEST(SlowPrograms, SleepingProgramsHoldOnlyTheirOwnPage) {
  MpdFixture server;
  ASSERT_TRUE(server.start()) << server.log();
  ASSERT_TRUE(server.set_queue({"long/Steady Tone.flac"}));
  server.mpc({"play"});
  DeviceWorld world;
  std::string script = world.sysroot() + "/home/pi/misc/kelp_event.sh";
  write_test_file(script,
                  "#!/bin/sh\ncase \"$1\" in pause|dashboard) sleep 120;; "
                  "esac\n",
                  0755);
  world.add_plugin("slow", "sleep 120\n");
  ASSERT_TRUE(world.start(mpd_address_args(server))) << world.kelp.err();
  ASSERT_TRUE(world.kelp.wait_for_output("MPD connected.\n", 5000));

  Watchers watchers;
  ASSERT_TRUE(watchers.open(world.kelp.port(), 3));
  WsClient pausing, dashboard, plugin;
  ASSERT_TRUE(pausing.connect(world.kelp.port()));
  ASSERT_TRUE(dashboard.connect(world.kelp.port()));
  ASSERT_TRUE(plugin.connect(world.kelp.port()));
  auto asked = Clock::now();
  ASSERT_TRUE(pausing.send("MPD_API_SET_PAUSE"));
  ASSERT_TRUE(pausing.send("MPD_API_GET_MPDHOST"));
  ASSERT_TRUE(dashboard.send("MPD_API_GET_DASHBOARD"));
  ASSERT_TRUE(plugin.send("ACTIVATE_PLUGIN,/home/pi/plugins/slow"));

  long long after_hook =
      reply_after(pausing, "\"type\":\"mpdhost\"", asked, kHookLimitMs + 3000);
  long long after_dashboard = reply_after(dashboard, "\"type\":\"dashboard\"",
                                          asked, kDashboardLimitMs + 3000);
  long long gap = watchers.largest_gap();
  EXPECT_GE(after_hook, kHookLimitMs - 100);
  EXPECT_LE(after_hook, kHookLimitMs + 1500);
  EXPECT_GE(after_dashboard, kDashboardLimitMs - 100);
  EXPECT_LE(after_dashboard, kDashboardLimitMs + 1500);
  EXPECT_GT(gap, 0);
  EXPECT_LE(gap, kLargestGapMs);

  auto failed =
      plugin.receive_containing("\"type\":\"plugin\"", kPluginLimitMs + 3000);
  long long after_plugin = ms_between(asked, Clock::now());
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, "{\"type\":\"plugin\", \"data\": \"error\"}");
  EXPECT_GE(after_plugin, kPluginLimitMs - 100);
  EXPECT_LE(after_plugin, kPluginLimitMs + 2000);
  EXPECT_EQ(world.kelp.count_output("command timed out: "), 3)
      << world.kelp.err();
  EXPECT_EQ(world.kelp.fake_calls("sync").size(), 1u); // after the plug-in
}

// While MPD is stopped every tick asks for the stop hook; one that hangs is
// not joined by another until it has ended (at its limit), and the pages'
// states keep coming meanwhile.
TEST(SlowPrograms, OneStopHookAtATime) {
  MpdFixture server;
  ASSERT_TRUE(server.start()) << server.log();
  DeviceWorld world;
  std::string misc = world.misc();
  world.set_event_script_for("stop",
                             "echo run >> " + misc + "stops\nsleep 120\n");
  ASSERT_TRUE(world.start(mpd_address_args(server))) << world.kelp.err();
  ASSERT_TRUE(world.kelp.wait_for_output("MPD connected.\n", 5000));
  Watchers watchers;
  ASSERT_TRUE(watchers.open(world.kelp.port(), 2));
  // The first hook starts at the first tick and is ended 3 s later; the
  // next tick starts the second. Without the rule a tick a second would
  // have started six by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  long long gap = watchers.largest_gap();
  EXPECT_LE(recorded_calls(misc + "stops").size(), 2u);
  EXPECT_GE(recorded_calls(misc + "stops").size(), 1u);
  EXPECT_GT(gap, 0);
  EXPECT_LE(gap, kLargestGapMs);
}

// The README's number of programs that may run at once.
const size_t kProgramsAtOnce = 16;

// However many pages and hook requests ask, no more than 16 programs run
// at once: beyond them a hook request is answered 503 and a command's
// program fails as one that cannot be started. The stop hook of the
// stopped player is kelp's own and still runs; once the programs have
// ended, new ones start again.
TEST(SlowPrograms, AtMostSixteenProgramsRunAtOnce) {
  MpdFixture server;
  ASSERT_TRUE(server.start()) << server.log();
  DeviceWorld world;
  std::string misc = world.misc();
  write_test_file(misc + "kelp_event.sh",
                  "#!/bin/sh\ncase \"$1\" in stop) echo run >> " + misc +
                      "stops;; w) printf '[1]';; esac\n",
                  0755);
  world.add_plugin("wait", "echo run >> " + misc + "plugins\nwhile [ ! -e " +
                               misc + "go ]; do sleep 0.05; done\n");
  ASSERT_TRUE(world.start(mpd_address_args(server))) << world.kelp.err();
  ASSERT_TRUE(world.kelp.wait_for_output("MPD connected.\n", 5000));

  const std::string run = "ACTIVATE_PLUGIN,/home/pi/plugins/wait";
  std::vector<std::unique_ptr<WsClient>> pages;
  for (size_t i = 0; i < kProgramsAtOnce; i++) {
    pages.push_back(std::make_unique<WsClient>());
    ASSERT_TRUE(pages.back()->connect(world.kelp.port()));
    ASSERT_TRUE(pages.back()->send(run));
  }
  auto end = Clock::now() + std::chrono::seconds(10);
  while (recorded_calls(misc + "plugins").size() < kProgramsAtOnce &&
         Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(recorded_calls(misc + "plugins").size(), kProgramsAtOnce);

  auto refused = http_get(world.kelp.port(), "/w/x");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status_line, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(refused->body, "503 Service Unavailable\n");
  WsClient one_more;
  ASSERT_TRUE(one_more.connect(world.kelp.port()));
  ASSERT_TRUE(one_more.send(run));
  EXPECT_EQ(one_more.receive_containing("\"type\":\"plugin\"", 5000),
            "{\"type\":\"plugin\", \"data\": \"error\"}");
  size_t stops = recorded_calls(misc + "stops").size();
  end = Clock::now() + std::chrono::seconds(3);
  while (recorded_calls(misc + "stops").size() == stops && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GT(recorded_calls(misc + "stops").size(), stops);
  EXPECT_EQ(recorded_calls(misc + "plugins").size(), kProgramsAtOnce);

  ASSERT_TRUE(write_test_file(misc + "go", "", 0644));
  for (auto &page : pages)
    EXPECT_EQ(page->receive_containing("\"type\":\"plugin\"", 5000),
              "{\"type\":\"plugin\", \"data\": \"success\"}");
  auto again = http_get(world.kelp.port(), "/w/x");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, "[1]");
}

// The kelp process's children, from /proc.
std::string children_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" +
                  std::to_string(pid) + "/children");
  std::string all, one;
  while (f >> one)
    all += one + " ";
  return all;
}

// An event script stuck in a read that never answers (a network mount
// whose server has gone) outlives even SIGKILL until the mount goes. The
// hook request is answered at the limit all the same, nobody else waits,
// and once the read fails the child is reaped: none is left behind.
TEST(SlowPrograms, ChildStuckInTheKernelIsLeftToTheReaper) {
  MpdFixture server;
  ASSERT_TRUE(server.start()) << server.log();
  DeviceWorld world;
  auto mount = std::make_unique<HungMount>(world.kelp.dir());
  if (!mount->mounted())
    GTEST_SKIP() << "no FUSE mount here (" << mount->why_not() << ")";
  // The hook endpoint starts the script itself, so the process that reads
  // is kelp's own child.
  world.set_event_script_for("p", "exec cat " + mount->file() + "\n");
  ASSERT_TRUE(world.start(mpd_address_args(server))) << world.kelp.err();
  ASSERT_TRUE(world.kelp.wait_for_output("MPD connected.\n", 5000));

  Watchers watchers;
  ASSERT_TRUE(watchers.open(world.kelp.port(), 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  auto asked = Clock::now();
  auto r =
      http_get(world.kelp.port(), "/p/attach?t=1", "", kHookLimitMs + 3000);
  long long took = ms_between(asked, Clock::now());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  long long gap = watchers.largest_gap();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_GE(took, kHookLimitMs - 100);
  EXPECT_LE(took, kHookLimitMs + 1500);
  EXPECT_GT(gap, 0);
  EXPECT_LE(gap, kLargestGapMs);
  // Killed, but still in the kernel's read.
  EXPECT_NE(children_of(world.kelp.pid()), "") << world.kelp.err();

  mount.reset(); // the read fails now, and the child ends
  auto end = Clock::now() + std::chrono::seconds(5);
  while (children_of(world.kelp.pid()) != "" && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(children_of(world.kelp.pid()), "");
  EXPECT_TRUE(world.kelp.running());
}

} // namespace
