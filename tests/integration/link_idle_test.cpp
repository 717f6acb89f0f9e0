// Pushes on MPD's own change reports, through the real binary and a real
// MPD: a change made by a page or by another MPD client reaches every page
// at once, not at the next tick; a page that opens has a state at once;
// the song and queue notices and the stop hook keep their rules; the idle
// connection follows the link through an MPD restart and a password.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kelp_process.h"
#include "link_pages.h"
#include "linked_suite.h"
#include "mpd_fixture.h"
#include "suite_env.h"
#include "ws_client.h"

namespace {

using steady = std::chrono::steady_clock;

// A push "at once": well before the next tick, which comes a second after
// the one just read. A push that waited for the tick fails this, however
// quiet the machine; a busy machine's slower round trip (the change itself
// may start a program, mpc) does not. The figures of a quiet machine are
// the benchmarks' business.
const int kBeforeTheTickMs = 500;

long ms_since(steady::time_point start) {
  return (long)std::chrono::duration_cast<std::chrono::milliseconds>(
             steady::now() - start)
      .count();
}

// Milliseconds from `start` until `page` receives a message containing
// `needle`; -1 when none comes within `timeout_ms`.
long ms_until(WsClient &page, const std::string &needle,
              steady::time_point start, int timeout_ms = 3000) {
  auto got = page.receive_containing(needle, timeout_ms);
  return got ? ms_since(start) : -1;
}

// Messages until one containing `needle` (included); empty when none
// comes within `timeout_ms`.
std::vector<std::string>
messages_through(WsClient &page, const std::string &needle, int timeout_ms) {
  std::vector<std::string> got;
  while (auto m = page.receive(timeout_ms)) {
    got.push_back(*m);
    if (m->find(needle) != std::string::npos) return got;
  }
  return {};
}

// Waits for a tick (or push) to end on `page`, so that the next tick is
// most of a second away: a change seen soon after that came by idle.
void just_after_a_push(WsClient &page) {
  ASSERT_FALSE(read_tick(page).empty());
}

int count(const std::vector<std::string> &messages, const std::string &prefix) {
  int n = 0;
  for (const std::string &m : messages)
    n += m.rfind(prefix, 0) == 0;
  return n;
}

class IdlePush : public LinkedSuite<IdlePush> {
protected:
  static void SetUpTestSuite() { start_suite(); }

  static void open_settled(WsClient &page) {
    ASSERT_TRUE(page.connect(kelp_->port())) << page.handshake_status();
    ASSERT_TRUE(settle(page));
  }
  // Aurora's second song, paused, volume 64; returns once kelp has pushed
  // it, so that a page opened next meets no push of these changes.
  static void paused_on_noon() {
    WsClient watcher;
    open_settled(watcher);
    ASSERT_TRUE(server_->set_queue({"albums/Aurora"}));
    server_->command({"play 1", "pause 1", "setvol 64"});
    ASSERT_TRUE(watcher.receive_containing("\"state\":3, \"volume\":64,"));
  }
};

TEST_F(IdlePush, CommandFromOnePageReachesAnotherAtOnce) {
  WsClient a, b;
  open_settled(a);
  open_settled(b);
  just_after_a_push(b);
  auto start = steady::now();
  ASSERT_TRUE(a.send("MPD_API_SET_VOLUME,37"));
  long took = ms_until(b, "\"volume\":37,", start);
  ASSERT_GE(took, 0);
  EXPECT_LE(took, emulated_ms(kBeforeTheTickMs));
}

TEST_F(IdlePush, OutsideClientReachesEveryPageAtOnce) {
  WsClient pages[3];
  for (WsClient &p : pages)
    open_settled(p);
  just_after_a_push(pages[0]);
  auto start = steady::now();
  int status = -1;
  server_->mpc({"volume", "33"}, &status);
  ASSERT_EQ(status, 0);
  for (WsClient &p : pages) {
    long took = ms_until(p, "\"volume\":33,", start);
    ASSERT_GE(took, 0);
    EXPECT_LE(took, emulated_ms(kBeforeTheTickMs));
  }
}

// However many pushes a change brings, each page hears of the new song and
// of the changed queue once, and every push is whole.
TEST_F(IdlePush, SongAndQueueNoticesOncePerPage) {
  ASSERT_TRUE(server_->set_queue({"albums/Basalt"}));
  server_->command({"play 0", "pause 1"});
  WsClient a, b;
  open_settled(a);
  open_settled(b);
  server_->command({"add \"albums/Cirrus\""});
  server_->command({"play 1"});
  server_->command({"pause 1"});
  auto start = steady::now();
  server_->command({"setvol 50"});
  std::vector<std::string> seen[2] = {
      messages_through(a, "\"volume\":50,", 2000),
      messages_through(b, "\"volume\":50,", 2000)};
  EXPECT_LE(ms_since(start), emulated_ms(kBeforeTheTickMs));
  WsClient *pages[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    std::vector<std::string> &got = seen[i];
    ASSERT_FALSE(got.empty());
    std::vector<std::string> later = pages[i]->collect(2000);
    got.insert(got.end(), later.begin(), later.end());
    // The time may have run out inside a push: the rest of it follows.
    if (!is_type(got.back(), "outputs")) {
      std::vector<std::string> rest = read_tick(*pages[i]);
      got.insert(got.end(), rest.begin(), rest.end());
    }
    EXPECT_EQ(count(got, "{\"type\": \"song_change\""), 1)
        << ::testing::PrintToString(got);
    EXPECT_EQ(count(got, LINK_UPDATE_QUEUE_MSG), 1);
    EXPECT_EQ(count(got, "{\"type\":\"state\""),
              count(got, "{\"type\":\"outputs\""));
  }
}

// Pushes on changes do not run the stop hook: it keeps the tick's rate.
TEST_F(IdlePush, StopHookKeepsItsRateWhileStopped) {
  WsClient page;
  open_settled(page);
  just_after_a_push(page);
  size_t before = events().calls().size();
  auto start = steady::now();
  for (int i = 0; i < 20; ++i) {
    server_->command({"setvol " + std::to_string(60 + i)});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto got = page.receive_containing("\"volume\":79,", 2000);
  ASSERT_TRUE(got);
  double seconds = ms_since(start) / 1000.0;
  std::vector<std::string> calls = events().calls();
  std::vector<std::string> stops(calls.begin() + (long)before, calls.end());
  for (const auto &call : stops)
    EXPECT_EQ(call, "[stop]");
  EXPECT_GE(stops.size(), 1u);
  EXPECT_LE(stops.size(), (size_t)seconds + 2) << seconds << " s";
}

// Opening, the page asks for its output names; the state follows them at
// once rather than at the next tick.
TEST_F(IdlePush, NewPageHasStateRightAfterAskingForOutputs) {
  paused_on_noon();
  WsClient page;
  ASSERT_TRUE(page.connect(kelp_->port()));
  auto start = steady::now();
  ASSERT_TRUE(page.send("MPD_API_GET_OUTPUTS"));
  long took = ms_until(page, "{\"type\":\"state\"", start, 2000);
  ASSERT_GE(took, 0);
  EXPECT_LE(took, emulated_ms(kBeforeTheTickMs));
}

TEST_F(IdlePush, FirstAnswerToAPageInOrder) {
  paused_on_noon();
  // A push that reaches the new page before its answer (a tick, which runs
  // beside the pages' commands on the MPD thread, or a late change report)
  // brings the song and queue notices itself: that page cannot show the
  // answer's order, and a new one tries again right after a push.
  WsClient watcher;
  open_settled(watcher);
  std::vector<std::string> got;
  for (int attempt = 0; attempt < 5; ++attempt) {
    just_after_a_push(watcher);
    WsClient page;
    ASSERT_TRUE(page.connect(kelp_->port()));
    ASSERT_TRUE(page.send("MPD_API_GET_OUTPUTS"));
    got.clear();
    for (int i = 0; i < 4; ++i) {
      auto m = page.receive(5000);
      ASSERT_TRUE(m);
      got.push_back(*m);
    }
    if (!is_type(got[0], "state")) break;
  }
  int id = std::stoi(server_->status_field("songid"));
  EXPECT_EQ(got[0], LINK_OUTPUTNAMES_MSG);
  EXPECT_TRUE(is_type(got[1], "song_change")) << got[1];
  EXPECT_EQ(got[2], LINK_UPDATE_QUEUE_MSG);
  EXPECT_EQ(got[3], state_message(3, 64, 0, 0, 0, 0, 0, 1, 0, 3, id));
}

// A change right after a push reaches the page at once.
void expect_prompt_push(WsClient &page, const MpdFixture &server, int volume) {
  just_after_a_push(page);
  auto start = steady::now();
  server.mpc({"volume", std::to_string(volume)});
  long took =
      ms_until(page, "\"volume\":" + std::to_string(volume) + ",", start);
  ASSERT_GE(took, 0);
  EXPECT_LE(took, emulated_ms(kBeforeTheTickMs));
}

const char IDLE_LOST[] = "MPD idle connection: ";

// MPD goes away: the idle connection says so once, the tick carries on
// with the link's usual recovery, and the idle connection is back with it.
TEST(IdleLink, ComesBackWithTheLinkAfterMpdRestarts) {
  MpdFixture server;
  ASSERT_TRUE(server.start()) << server.log();
  KelpProcess kelp;
  ASSERT_TRUE(start_linked(kelp, server)) << kelp.err();
  WsClient page;
  ASSERT_TRUE(page.connect(kelp.port()));
  ASSERT_TRUE(settle(page));
  EXPECT_EQ(kelp.count_output(IDLE_LOST), 0) << kelp.err();

  server.kill();
  EXPECT_TRUE(kelp.wait_for_output(IDLE_LOST, 2000)) << kelp.err();
  // Several failed connects meanwhile.
  EXPECT_TRUE(kelp.wait_for_output("MPD connection: ", 6000, 2)) << kelp.err();
  EXPECT_EQ(kelp.count_output(IDLE_LOST), 1) << kelp.err();
  EXPECT_NE(kelp.err().find("(pushing at the tick only)\n"), std::string::npos);

  ASSERT_TRUE(server.restart()) << server.log();
  ASSERT_TRUE(kelp.wait_for_output("MPD connected.\n", 5000, 2)) << kelp.err();
  ASSERT_TRUE(page.receive_containing("\"type\":\"outputnames\"", 5000));
  ASSERT_TRUE(settle(page));
  expect_prompt_push(page, server, 23);
  EXPECT_EQ(kelp.count_output(IDLE_LOST), 1) << kelp.err();
}

// Takes one of MPD's client places (until closed); -1 on failure.
int hold_mpd_place(int port) {
  int fd = connect_loopback_port(port);
  char greeting[64];
  if (fd >= 0 && read(fd, greeting, sizeof greeting) <= 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// MPD has no place left for the idle connection: the tick alone serves
// the pages, said once in the log; the link's next connect tries again.
TEST(IdleLink, TickAloneWithoutRoomThenRetriedWithTheLink) {
  MpdFixture server;
  ASSERT_TRUE(server.start(
      {.password = "", .big = false, .no_mixer = false, .max_connections = 3}))
      << server.log();
  int held[2] = {hold_mpd_place(server.port()), hold_mpd_place(server.port())};
  ASSERT_GE(held[0], 0);
  ASSERT_GE(held[1], 0);
  KelpProcess kelp;
  ASSERT_TRUE(start_linked(kelp, server)) << kelp.err();
  EXPECT_TRUE(kelp.wait_for_output(IDLE_LOST, 3000)) << kelp.err();
  close(held[0]); // a place for the test's own commands

  WsClient page;
  ASSERT_TRUE(page.connect(kelp.port()));
  ASSERT_TRUE(settle(page));
  server.command({"setvol 27"});
  EXPECT_TRUE(page.receive_containing("\"volume\":27,", 2500));
  EXPECT_EQ(kelp.count_output(IDLE_LOST), 1) << kelp.err();

  close(held[1]);
  server.kill();
  EXPECT_TRUE(kelp.wait_for_output("MPD connection: ", 5000)) << kelp.err();
  ASSERT_TRUE(server.restart()) << server.log();
  ASSERT_TRUE(kelp.wait_for_output("MPD connected.\n", 5000, 2)) << kelp.err();
  ASSERT_TRUE(page.receive_containing("\"type\":\"outputnames\"", 5000));
  ASSERT_TRUE(settle(page));
  expect_prompt_push(page, server, 31);
  EXPECT_EQ(kelp.count_output(IDLE_LOST), 1) << kelp.err();
}

// The idle connection logs in with the password the page gave the link.
TEST(IdleLink, AuthenticatesWithTheLinksPassword) {
  MpdFixture server;
  ASSERT_TRUE(
      server.start({.password = "right", .big = false, .no_mixer = false}))
      << server.log();
  KelpProcess kelp;
  KelpOptions o;
  o.args = mpd_address_args(server);
  ASSERT_TRUE(kelp.start(o)) << kelp.err();
  WsClient page;
  ASSERT_TRUE(page.connect(kelp.port()));
  ASSERT_TRUE(page.send("MPD_API_SET_MPDPASS,right"));
  ASSERT_TRUE(page.receive_containing("\"type\":\"outputnames\"", 6000));
  ASSERT_TRUE(settle(page));
  int lost = kelp.count_output(IDLE_LOST);
  expect_prompt_push(page, server, 41);
  EXPECT_EQ(kelp.count_output(IDLE_LOST), lost) << kelp.err();
  EXPECT_EQ(kelp.count_output("right"), 0); // never logged
}

} // namespace
