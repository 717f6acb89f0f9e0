// SIGTERM (systemd's stop) and SIGINT end kelp in order: every page gets a
// close frame with code 1001, a program still running is ended with its
// group, and kelp exits with status 0 within a second.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device_fakes.h"
#include "http_client.h"
#include "kelp_process.h"
#include "mpd_fixture.h"
#include "suite_env.h"
#include "ws_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// Gone, or a zombie left for an init that may be slow to reap it (a
// grandchild of kelp is reparented there).
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, name, state;
  return stat >> pid_field >> name >> state && state == "Z";
}

bool process_gone(pid_t pid, int within_ms) {
  auto end = Clock::now() + std::chrono::milliseconds(within_ms);
  while (Clock::now() < end) {
    if (ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

pid_t read_pid(const std::string &path, int within_ms) {
  auto end = Clock::now() + std::chrono::milliseconds(within_ms);
  while (Clock::now() < end) {
    std::ifstream f(path);
    pid_t pid = 0;
    if (f >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// A kelp whose hook request runs a script that hangs (after `prelude`) and
// notes its pid and its sleep's; ask() sends the request from a thread.
struct HangingHook {
  MpdFixture mpd;
  DeviceWorld world;
  pid_t hook = 0, sleeper = 0;
  std::thread asking;

  bool start(const std::string &prelude) {
    if (!mpd.start()) return false;
    std::string misc = world.misc();
    world.set_event_script_for("p", prelude + "echo $$ > " + misc +
                                        "hook.pid\nsleep 120 &\necho $! > " +
                                        misc + "sleep.pid\nwait\n");
    return world.start(mpd_address_args(mpd)) &&
           world.kelp.wait_for_output("MPD connected.\n", 5000);
  }
  // True once the hook and its sleep run.
  bool ask() {
    asking = std::thread(
        [this] { http_get(world.kelp.port(), "/p/attach?t=1", "", 5000); });
    hook = read_pid(world.misc() + "hook.pid", 3000);
    sleeper = read_pid(world.misc() + "sleep.pid", 3000);
    return hook > 0 && sleeper > 0;
  }
  ~HangingHook() {
    if (asking.joinable()) asking.join();
  }
};

class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, PagesGetGoingAwayProgramsEndExitZeroWithinASecond) {
  HangingHook h;
  ASSERT_TRUE(h.start("")) << h.world.kelp.err() << h.mpd.log();
  std::vector<std::unique_ptr<WsClient>> pages;
  for (int i = 0; i < 3; i++) {
    pages.push_back(std::make_unique<WsClient>());
    ASSERT_TRUE(pages.back()->connect(h.world.kelp.port()));
    ASSERT_TRUE(pages.back()->receive_containing("\"type\":\"state\"", 3000));
  }
  ASSERT_TRUE(h.ask());

  auto sent = Clock::now();
  ASSERT_EQ(::kill(h.world.kelp.pid(), GetParam()), 0);
  auto status = h.world.kelp.wait_exit(1000);
  long long took =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent)
          .count();
  ASSERT_TRUE(status) << "still running after a second";
  EXPECT_EQ(*status, 0);
  EXPECT_LE(took, 1000);
  for (auto &page : pages) {
    page->collect(200); // the close frame ends the connection
    EXPECT_FALSE(page->is_open());
    EXPECT_EQ(page->close_code(), 1001);
  }
  EXPECT_TRUE(process_gone(h.hook, 1000));
  EXPECT_TRUE(process_gone(h.sleeper, 1000)); // its group went with it
}

// A program that ignores SIGTERM neither holds kelp up nor outlives it: at
// the exit its group is killed, and nothing kelp kept for it is left (the
// sanitizer build checks for leaks at every exit).
TEST(StopSignalIgnored, TheProgramIsKilledAtTheExit) {
  HangingHook h;
  ASSERT_TRUE(h.start("trap '' TERM\n")) << h.world.kelp.err() << h.mpd.log();
  ASSERT_TRUE(h.ask());
  ASSERT_EQ(::kill(h.world.kelp.pid(), SIGTERM), 0);
  auto status = h.world.kelp.wait_exit(2000);
  ASSERT_TRUE(status) << "still running after two seconds";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(process_gone(h.hook, 1000));
  EXPECT_TRUE(process_gone(h.sleeper, 1000));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal,
                         ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int> &info) {
                           return std::string(info.param == SIGTERM ? "Term"
                                                                    : "Int");
                         });

} // namespace
