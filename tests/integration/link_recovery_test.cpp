// The link when MPD is away, goes away, refuses the password or has no
// mixer: what pages get and what the log says, through the real binary.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kelp_process.h"
#include "link_pages.h"
#include "mpd_fixture.h"
#include "ws_client.h"

namespace {

const char kRefused[] = "{\"type\":\"error\",\"data\":\"Connection refused\"}";

bool start_kelp(KelpProcess &kelp, int mpd_port) {
  KelpOptions o;
  o.args = {"-h", "127.0.0.1", "-p", std::to_string(mpd_port)};
  return kelp.start(o);
}

// Messages until `text` arrives (included), at most `timeout_ms`.
std::vector<std::string> until(WsClient &page, const std::string &text,
                               int timeout_ms) {
  std::vector<std::string> got;
  while (auto m = page.receive(timeout_ms)) {
    got.push_back(*m);
    if (*m == text) break;
  }
  return got;
}

// While MPD is down every page gets one connection "error" every two
// ticks and nothing else; once it is back every page gets "outputnames".
TEST(LinkRecovery, MpdDownThenUp) {
  MpdFixture server;
  ASSERT_TRUE(server.start()) << server.log();
  server.stop();
  KelpProcess kelp;
  ASSERT_TRUE(start_kelp(kelp, server.port())) << kelp.err();
  WsClient a, b;
  ASSERT_TRUE(a.connect(kelp.port()));
  ASSERT_TRUE(b.connect(kelp.port()));

  // Both pages over the same five seconds (longer on a busy machine): two
  // or three errors each, one more for every two seconds more.
  a.collect(200);
  b.collect(200);
  std::vector<std::vector<std::string>> window(2);
  auto from = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    for (auto m : a.collect(50))
      window[0].push_back(m);
    for (auto m : b.collect(50))
      window[1].push_back(m);
  }
  auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - from)
                    .count();
  for (const auto &got : window) {
    EXPECT_GE(got.size(), 2u);
    EXPECT_LE(got.size(), (size_t)(lasted / 2000 + 1)) << lasted << " ms";
    for (const std::string &m : got)
      EXPECT_EQ(m, kRefused);
  }
  std::string port = std::to_string(server.port());
  EXPECT_GE(kelp.count_output("MPD Connecting to 127.0.0.1:" + port + "\n"), 2);
  EXPECT_GE(kelp.count_output("MPD connection: Connection refused\n"), 2);
  EXPECT_GE(kelp.count_output("MPD connection failed.\n"), 1);

  ASSERT_TRUE(server.restart()) << server.log();
  for (WsClient *page : {&a, &b}) {
    std::vector<std::string> got = until(*page, LINK_OUTPUTNAMES_MSG, 5000);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), LINK_OUTPUTNAMES_MSG);
    for (size_t i = 0; i + 1 < got.size(); ++i)
      EXPECT_EQ(got[i], kRefused);
    // Then the online ticks: the empty queue has no current song.
    std::vector<std::string> tick = read_tick(*page);
    ASSERT_GE(tick.size(), 3u) << ::testing::PrintToString(tick);
    EXPECT_TRUE(is_type(tick[0], "state"));
    EXPECT_EQ(tick[1], "");
  }
  EXPECT_TRUE(kelp.wait_for_output("MPD connected.\n", 1000));
}

// MPD killed while online: "disconnected" twice in that tick, then the
// connect attempts' errors, then "outputnames" once MPD is back.
TEST(LinkRecovery, MpdKilledWhileOnline) {
  MpdFixture server;
  ASSERT_TRUE(server.start()) << server.log();
  KelpProcess kelp;
  ASSERT_TRUE(start_kelp(kelp, server.port())) << kelp.err();
  WsClient page;
  ASSERT_TRUE(page.connect(kelp.port()));
  ASSERT_TRUE(settle(page));

  server.kill();
  std::vector<std::string> got;
  while (auto m = page.receive(4000)) {
    if (is_type(*m, "state") || is_type(*m, "outputs")) {
      got.clear(); // a tick that was under way when MPD went
      continue;
    }
    got.push_back(*m);
    if (got.size() == 3) break;
  }
  EXPECT_EQ(got, (std::vector<std::string>{LINK_DISCONNECTED_MSG,
                                           LINK_DISCONNECTED_MSG, kRefused}));
  EXPECT_TRUE(kelp.wait_for_output("MPD mpd_run_status: ", 1000));
  EXPECT_GE(kelp.count_output("MPD outputs: "), 1);

  ASSERT_TRUE(server.restart()) << server.log();
  got = until(page, LINK_OUTPUTNAMES_MSG, 5000);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), LINK_OUTPUTNAMES_MSG);
  EXPECT_TRUE(settle(page));
}

// The password comes from a page. A wrong one gives each page MPD's own
// refusal; the right one brings the link up.
TEST(LinkRecovery, WrongThenRightPassword) {
  MpdFixture server;
  ASSERT_TRUE(
      server.start({.password = "right", .big = false, .no_mixer = false}))
      << server.log();
  KelpProcess kelp;
  ASSERT_TRUE(start_kelp(kelp, server.port())) << kelp.err();
  WsClient page;
  ASSERT_TRUE(page.connect(kelp.port()));

  ASSERT_TRUE(page.send("MPD_API_SET_MPDPASS,wrong"));
  auto refusal = page.receive_containing("\"type\":\"error\"", 5000);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal, "{\"type\":\"error\",\"data\":\"incorrect password\"}");
  EXPECT_TRUE(
      kelp.wait_for_output("MPD connection: incorrect password\n", 1000));
  EXPECT_EQ(kelp.count_output("wrong"), 0); // never logged

  ASSERT_TRUE(page.send("MPD_API_SET_MPDPASS,right"));
  std::vector<std::string> got = until(page, LINK_OUTPUTNAMES_MSG, 6000);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), LINK_OUTPUTNAMES_MSG);
  EXPECT_TRUE(settle(page));
}

// A password that MPD refuses is not kept: each page gets MPD's refusal
// once, and the link comes back with the password in force before (none,
// or the right one), so states flow again within three seconds.
TEST(LinkRecovery, RefusedPasswordGivesWayToTheOneBefore) {
  const char kIncorrect[] =
      "{\"type\":\"error\",\"data\":\"incorrect password\"}";
  for (std::string before : {"", "right"}) {
    SCOPED_TRACE("password before: \"" + before + "\"");
    MpdFixture server;
    ASSERT_TRUE(
        server.start({.password = before, .big = false, .no_mixer = false}))
        << server.log();
    KelpProcess kelp;
    ASSERT_TRUE(start_kelp(kelp, server.port())) << kelp.err();
    WsClient page;
    ASSERT_TRUE(page.connect(kelp.port()));
    if (!before.empty()) {
      ASSERT_TRUE(page.send("MPD_API_SET_MPDPASS," + before));
    }
    ASSERT_TRUE(settle(page));

    ASSERT_TRUE(page.send("MPD_API_SET_MPDPASS,wrong"));
    auto refusal = page.receive_containing("\"type\":\"error\"", 5000);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal, kIncorrect);
    auto refused_at = std::chrono::steady_clock::now();
    std::vector<std::string> got;
    while (auto m = page.receive(3500)) {
      got.push_back(*m);
      if (is_type(*m, "state")) break;
    }
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - refused_at);
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(is_type(got.back(), "state")) << ::testing::PrintToString(got);
    EXPECT_LT(gap.count(), emulated_ms(3000));
    EXPECT_EQ(got.front(), LINK_OUTPUTNAMES_MSG);
    // Online for good: after the rest of this tick, the next ones bring
    // states and no further refusal.
    ASSERT_FALSE(read_tick(page).empty());
    for (int i = 0; i < 2; ++i) {
      std::vector<std::string> tick = read_tick(page);
      ASSERT_FALSE(tick.empty());
      EXPECT_TRUE(is_type(tick.front(), "state"));
    }
    EXPECT_EQ(kelp.count_output("MPD connection: incorrect password\n"), 1);
    EXPECT_EQ(kelp.count_output("wrong"), 0);

    if (!before.empty()) {
      ASSERT_TRUE(page.send("MPD_API_SET_MPDPASS," + before));
      got = until(page, LINK_OUTPUTNAMES_MSG, 4000);
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.back(), LINK_OUTPUTNAMES_MSG);
      EXPECT_TRUE(settle(page));
    }
  }
}

// An MPD without a mixer reports no volume: "state" carries -1.
TEST(LinkRecovery, NoMixerVolume) {
  MpdFixture server;
  ASSERT_TRUE(server.start({.password = "", .big = false, .no_mixer = true}))
      << server.log();
  KelpProcess kelp;
  ASSERT_TRUE(start_kelp(kelp, server.port())) << kelp.err();
  WsClient page;
  ASSERT_TRUE(page.connect(kelp.port()));
  auto state = page.receive_containing("{\"type\":\"state\"", 4000);
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, state_message(1, -1, 0, 0, 0, 0, 0, -1, 0, 0, -1));
}

} // namespace
