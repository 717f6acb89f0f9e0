// A frozen MPD (SIGSTOP) never holds up the pages: the files keep coming at
// once, the pages are told within the request deadline, and the state is
// back soon after MPD goes on.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>

#include "answers_at_once.h"
#include "kelp_process.h"
#include "mpd_fixture.h"
#include "suite_env.h"
#include "test_files.h"

namespace {

// MPD frozen for 20 s: the pages are told within the deadline, the files
// keep coming at once, and the state is back soon after MPD goes on.
TEST(FrozenMpd, StoppedForTwentySecondsThenBack) {
  MpdFixture mpd;
  ASSERT_TRUE(mpd.start()) << mpd.log();
  KelpProcess kelp;
  KelpOptions o;
  o.args = mpd_address_args(mpd);
  ASSERT_TRUE(kelp.start(o)) << kelp.err();
  ASSERT_TRUE(kelp.wait_for_output("MPD connected.\n", 5000)) << kelp.err();
  WsClient page, watcher;
  ASSERT_TRUE(page.connect(kelp.port()));
  ASSERT_TRUE(watcher.connect(kelp.port()));
  ASSERT_TRUE(watcher.receive_containing("\"type\":\"state\"", 3000));

  ASSERT_EQ(::kill(mpd.pid(), SIGSTOP), 0);
  auto frozen = Clock::now();
  // The process that was stopped, as the kernel has it: shown when the
  // pages go on getting states, as from an MPD that was not stopped.
  std::string proc = "/proc/" + std::to_string(mpd.pid());
  std::string stopped = read_test_file(proc + "/cmdline");
  for (char &c : stopped)
    if (c == '\0') c = ' ';
  stopped += "\n" + read_test_file(proc + "/status").substr(0, 120);
  // The watcher is told: "disconnected" once the status request is cut.
  // What it got before, shown when it is not told, tells a link that never
  // noticed from one that said something else.
  std::thread told_thread;
  long long told_ms = -1;
  std::string got;
  told_thread = std::thread([&] {
    while (ms_since(frozen) < 20000) {
      auto m = watcher.receive((int)(20000 - ms_since(frozen)));
      if (!m) break;
      if (m->find("\"type\":\"disconnected\"") != std::string::npos) {
        told_ms = ms_since(frozen);
        break;
      }
      got += std::to_string(ms_since(frozen)) + " ms: " + *m + "\n";
    }
  });
  long long slowest = slowest_answer(kelp.port(), page, 20000);
  told_thread.join();
  ::testing::Test::RecordProperty("slowest_answer_ms", std::to_string(slowest));
  EXPECT_LE(slowest, kAtOnceMs);
  EXPECT_GE(told_ms, 0) << "the watcher got:\n"
                        << got << "kelp's log:\n"
                        << kelp.err() << "stopped (pid " << mpd.pid()
                        << ", port " << mpd.port() << "): " << stopped;
  EXPECT_LE(told_ms, kRequestDeadlineMs + kSlackMs);

  ASSERT_EQ(::kill(mpd.pid(), SIGCONT), 0);
  auto resumed = Clock::now();
  EXPECT_TRUE(watcher.receive_containing("\"type\":\"state\"", 10000));
  // A connect waiting for the greeting goes on at once; one due at the
  // ticks after a failure comes within two, and the state a tick later.
  EXPECT_LE(ms_since(resumed), 3000 + kSlackMs);
  EXPECT_EQ(kelp.stop(), 0);
}

} // namespace
