// A broken MPD never holds up the pages: against a fake MPD that drips,
// floods, falls silent or never greets, a quiet page's pings and the
// page's own files are answered at once the whole time, and the link is
// cut within its deadline and connects again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "answers_at_once.h"
#include "fake_mpd.h"
#include "kelp_process.h"
#include "suite_env.h"
#include "test_files.h"
#include "ws_client.h"

namespace {

struct FaultCase {
  const char *name;
  FakeMpdFault fault;
  const char *cut_line; // what kelp logs when it cuts the link
  int limit_ms;         // the limit that cuts it
};

class BrokenMpd : public ::testing::TestWithParam<FaultCase> {};

TEST_P(BrokenMpd, PagesAreServedAtOnceAndTheLinkIsCutAndRenewed) {
  const FaultCase &c = GetParam();
  FakeMpd fake(c.fault);
  KelpProcess kelp;
  KelpOptions o;
  o.args = {"-h", "127.0.0.1", "-p", std::to_string(fake.port())};
  ASSERT_TRUE(kelp.start(o)) << kelp.err();
  auto started = Clock::now();
  WsClient page;
  ASSERT_TRUE(page.connect(kelp.port()));

  // Long enough for the limit to strike and the next connect to begin.
  long long slowest = slowest_answer(kelp.port(), page, c.limit_ms + kSlackMs);
  ::testing::Test::RecordProperty("slowest_answer_ms", std::to_string(slowest));
  EXPECT_LE(slowest, kAtOnceMs);
  EXPECT_TRUE(kelp.wait_for_output(c.cut_line, 100)) << kelp.err();
  EXPECT_LE(ms_since(started), c.limit_ms + kSlackMs + 4000);
  // The link is renewed: a second connect, on a new connection.
  EXPECT_TRUE(kelp.wait_for_output("MPD Connecting to ", 3000, 2))
      << kelp.out();
  EXPECT_GE(fake.connections(), 2);
  EXPECT_TRUE(kelp.running());
  EXPECT_EQ(kelp.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenMpd,
    ::testing::Values(
        FaultCase{"DrippingStatus", FakeMpdFault::kDrippingStatus,
                  "MPD request timed out\n", kRequestDeadlineMs},
        FaultCase{"EndlessChanged", FakeMpdFault::kEndlessChanged,
                  "MPD request timed out\n", kRequestDeadlineMs},
        FaultCase{"GreetingThenSilence", FakeMpdFault::kGreetingThenSilence,
                  "MPD request timed out\n", kRequestDeadlineMs},
        FaultCase{"NoGreeting", FakeMpdFault::kNoGreeting,
                  "MPD connection: Timeout\n", kConnectTimeoutMs},
        // Every read is quick; the connect as a whole is not.
        FaultCase{"DrippingGreeting", FakeMpdFault::kDrippingGreeting,
                  "MPD connection: Timeout\n", kConnectTimeoutMs}),
    [](const ::testing::TestParamInfo<FaultCase> &info) {
      return std::string(info.param.name);
    });

// Half a second into kelp's `nth` connect, SIGTERM ends kelp with status 0
// at once (well within the connect's limit).
void expect_stop_at_once_during_connect(KelpProcess &kelp, int nth) {
  ASSERT_TRUE(kelp.wait_for_output("MPD Connecting to ", 3000, nth));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto sent = Clock::now();
  ASSERT_EQ(::kill(kelp.pid(), SIGTERM), 0);
  auto status = kelp.wait_exit(3000);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_LE(ms_since(sent), 1000);
}

// A stop while a connect waits for a slow greeting cuts it: kelp does not
// wait out the connect's limit before it exits.
TEST(BrokenMpdStop, AStopDuringTheGreetingEndsKelpAtOnce) {
  FakeMpd fake(FakeMpdFault::kDrippingGreeting);
  KelpProcess kelp;
  KelpOptions o;
  o.args = {"-h", "127.0.0.1", "-p", std::to_string(fake.port())};
  ASSERT_TRUE(kelp.start(o)) << kelp.err();
  expect_stop_at_once_during_connect(kelp, 1);
}

// A host name that the name server never answers for is given up at the
// connect's limit, and a stop during its lookup ends kelp at once. The
// name server is a socket of this test that reads nothing, named in a
// resolv.conf that only kelp sees (in a mount name space of its own);
// without name spaces (an unprivileged container) the test is skipped.
TEST(SilentNameServer, TheLookupEndsAtTheConnectLimitAndAtAStop) {
  if (system("unshare -m true 2>/dev/null") != 0)
    GTEST_SKIP() << "no mount name space can be made here";
  int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  inet_pton(AF_INET, "127.0.0.77", &a.sin_addr);
  if (server < 0 || bind(server, (struct sockaddr *)&a, sizeof a) != 0) {
    if (server >= 0) close(server);
    GTEST_SKIP() << "127.0.0.77:53 cannot be had";
  }
  std::string dir = make_test_dir("silent-dns");
  std::string resolv = dir + "/resolv.conf";
  ASSERT_TRUE(write_test_file(
      resolv, "nameserver 127.0.0.77\noptions timeout:30 attempts:1\n"));
  KelpProcess kelp;
  KelpOptions o;
  o.wrapper = {"unshare",
               "-m",
               "sh",
               "-c",
               "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
               resolv};
  o.args = {"-h", "mpd.kelp-test.example", "-p", "6600"};
  ASSERT_TRUE(kelp.start(o)) << kelp.err();
  EXPECT_TRUE(kelp.wait_for_output("MPD connection: Timeout\n",
                                   kConnectTimeoutMs + kSlackMs))
      << kelp.err();
  // The next connect's lookup, cut by the stop.
  expect_stop_at_once_during_connect(kelp, 2);
  close(server);
  remove_test_dir(dir);
}

// MPD's error texts reach the log cleaned: a peer cannot start a line of
// its own there or slip terminal escapes into it. The pages get the text
// as it came, escaped in their JSON.
TEST(HostileMpd, ErrorTextsAreCleanedInTheLog) {
  FakeMpd fake(FakeMpdFault::kHostileErrors);
  KelpProcess kelp;
  KelpOptions o;
  o.args = {"-h", "127.0.0.1", "-p", std::to_string(fake.port())};
  ASSERT_TRUE(kelp.start(o)) << kelp.err();
  const std::string cleaned = "refused?MPD connected.?[1A?";
  for (const char *line :
       {"MPD outputs: ", "MPD idle connection: ", "MPD mpd_run_status: "})
    EXPECT_TRUE(kelp.wait_for_output(line + cleaned, 5000)) << kelp.err();
  EXPECT_EQ(kelp.stop(), 0);
  std::string err = kelp.err();
  auto control = std::find_if(err.begin(), err.end(), [](char ch) {
    return (unsigned char)ch < 0x20 && ch != '\n';
  });
  EXPECT_EQ(control, err.end()) << "a control byte in the log:\n" << err;
}

// Right after the start, MPD not up yet: the page's files come at once, and
// a page that opens and asks for its first state waits for the connect
// instead of seeing a link that is not up yet.
TEST(SlowStart, FirstStateWaitsForTheLinkFilesDoNot) {
  FakeMpd fake(FakeMpdFault::kSlowGreeting);
  KelpProcess kelp;
  KelpOptions o;
  o.args = {"-h", "127.0.0.1", "-p", std::to_string(fake.port())};
  ASSERT_TRUE(kelp.start(o)) << kelp.err();
  auto t = Clock::now();
  auto r = http_get(kelp.port(), "/index.html", "", 2000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_LE(ms_since(t), kAtOnceMs);
  WsClient page;
  ASSERT_TRUE(page.connect(kelp.port()));
  ASSERT_TRUE(page.send("MPD_API_GET_OUTPUTS"));
  // The connect tells every page the output names, and the answer brings
  // them again with the state; a tick waiting behind the connect may come
  // between the two with its state. Nothing else comes before that state:
  // neither "disconnected" nor an error.
  auto first = page.receive(kConnectTimeoutMs + kSlackMs);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rfind("{\"type\":\"outputnames\"", 0), 0u) << *first;
  for (;;) {
    auto next = page.receive(5000);
    ASSERT_TRUE(next);
    if (next->rfind("{\"type\":\"state\"", 0) == 0) break;
    EXPECT_EQ(next->rfind("{\"type\":\"outputnames\"", 0), 0u) << *next;
  }
}

} // namespace
