// SIGTERM (systemd's stop) and SIGINT end kelp in order: every page gets a
// close frame with code 1001, a program still running is ended with its
// group, and kelp exits with status 0 within a second.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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
// notes its pid and its sleep's, then waits for the sleep (or, with
// `waits` false, ends and leaves it holding the script's output); ask()
// sends the request from a thread.
struct HangingHook {
  MpdFixture mpd;
  DeviceWorld world;
  pid_t hook = 0, sleeper = 0;
  std::thread asking;

  bool start(const std::string &prelude, bool waits = true) {
    if (!mpd.start()) return false;
    std::string misc = world.misc();
    world.set_event_script_for("p", prelude + "echo $$ > " + misc +
                                        "hook.pid\nsleep 120 &\necho $! > " +
                                        misc + "sleep.pid\n" +
                                        (waits ? "wait\n" : ""));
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
// the exit its group is killed, also when the script itself has ended and
// what it started holds its output, and nothing kelp kept for it is left
// (the sanitizer build checks for leaks at every exit).
TEST(StopSignalIgnored, TheProgramIsKilledAtTheExit) {
  for (bool waits : {true, false}) {
    HangingHook h;
    ASSERT_TRUE(h.start("trap '' TERM\n", waits))
        << h.world.kelp.err() << h.mpd.log();
    ASSERT_TRUE(h.ask());
    ASSERT_EQ(::kill(h.world.kelp.pid(), SIGTERM), 0);
    auto status = h.world.kelp.wait_exit(2000);
    ASSERT_TRUE(status) << "still running after two seconds";
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(process_gone(h.hook, 1000)) << waits;
    EXPECT_TRUE(process_gone(h.sleeper, 1000)) << waits;
  }
}

// A hook request whose script is still at work when SIGTERM comes gets
// its whole answer (the script ignores SIGTERM and answers a moment
// later), then the connection closes and kelp exits.
TEST(StopSignalAnswer, AnAnswerInProgressStillGoesOut) {
  DeviceWorld world;
  std::string misc = world.misc();
  world.set_event_script_for(
      "p", "trap '' TERM\necho $$ > " + misc + "hook.pid\nwhile [ ! -e " +
               misc + "go ]; do sleep 0.01; done\nprintf '[42]'\n");
  ASSERT_TRUE(world.start(
      {"-h", "127.0.0.1", "-p", std::to_string(free_loopback_port())}))
      << world.kelp.err();
  HttpClient c;
  ASSERT_TRUE(c.connect(world.kelp.port()));
  ASSERT_TRUE(c.send("GET /p/attach?t=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_GT(read_pid(misc + "hook.pid", 3000), 0);
  ASSERT_EQ(::kill(world.kelp.pid(), SIGTERM), 0);
  // Time for kelp to take the signal in before the answer comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  write_test_file(misc + "go", "", 0644);
  auto r = c.read_response(2000);
  ASSERT_TRUE(r) << world.kelp.err();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "[42]");
  EXPECT_TRUE(c.wait_closed(1000));
  auto status = world.kelp.wait_exit(2000);
  ASSERT_TRUE(status) << "still running after two seconds";
  EXPECT_EQ(*status, 0);
}

// The first child of `pid`, or 0 once `within_ms` have passed.
pid_t first_child(pid_t pid, int within_ms) {
  auto end = Clock::now() + std::chrono::milliseconds(within_ms);
  while (Clock::now() < end) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" +
                    std::to_string(pid) + "/children");
    pid_t child = 0;
    if (f >> child && child > 0) return child;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// A script that has ended while something it started (in a session of
// its own) holds its output: its pid must not be signalled at the stop,
// since another process may have been given it. kelp runs in a pid
// namespace of its own, where the test hands the script's pid to a
// bystander as soon as the kernel lets it.
TEST(StopSignalReusedPid, ABystanderWithTheScriptsPidIsLeftAlone) {
  if (under_emulation() || std::system("unshare --pid --fork true") != 0)
    GTEST_SKIP() << "no pid namespace to be had here";
  DeviceWorld world;
  std::string misc = world.misc();
  world.set_event_script_for("p", "setsid sleep 120 &\necho $$ > " + misc +
                                      "hook.pid\n");
  KelpOptions options;
  options.args = {"-h", "127.0.0.1", "-p",
                  std::to_string(free_loopback_port())};
  // The namespace's first process outlives kelp: the bystander with it.
  options.wrapper = {"unshare", "--pid", "--fork",           "--kill-child",
                     "sh",      "-c",    "\"$@\"; sleep 10", "init"};
  ASSERT_TRUE(world.kelp.start(options)) << world.kelp.err();
  pid_t init = first_child(world.kelp.pid(), 3000);
  pid_t kelp = init > 0 ? first_child(init, 3000) : 0;
  ASSERT_GT(kelp, 0);
  std::thread asking(
      [&] { http_get(world.kelp.port(), "/p/attach?t=1", "", 5000); });
  pid_t script = read_pid(misc + "hook.pid", 3000);
  ASSERT_GT(script, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200)); // it ends
  write_test_file(misc + "bystander.sh",
                  "trap 'echo got > " + misc +
                      "signalled; exit' TERM\nwhile :; do sleep 0.05; done\n",
                  0755);
  write_test_file(misc + "enter.sh",
                  "echo $1 > /proc/sys/kernel/ns_last_pid\nsh " + misc +
                      "bystander.sh &\necho $! > " + misc + "bystander.pid\n",
                  0755);
  std::string enter = "nsenter -t " + std::to_string(kelp) + " --pid sh " +
                      misc + "enter.sh " + std::to_string(script - 1);
  ASSERT_EQ(std::system(enter.c_str()), 0) << enter;
  ASSERT_GT(read_pid(misc + "bystander.pid", 3000), 0);
  ASSERT_EQ(::kill(kelp, SIGTERM), 0);
  EXPECT_TRUE(process_gone(kelp, 3000));
  asking.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_NE(access((misc + "signalled").c_str(), F_OK), 0)
      << "the bystander got SIGTERM";
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal,
                         ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int> &info) {
                           return std::string(info.param == SIGTERM ? "Term"
                                                                    : "Int");
                         });

} // namespace
