// The once-a-second push through the real binary, with pages as WebSocket
// clients and a real MPD: what each page gets at each online tick, in
// which order, byte for byte; and the stop hook of the status read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http_client.h"
#include "kelp_process.h"
#include "link_pages.h"
#include "linked_suite.h"
#include "mpd_fixture.h"
#include "recorder.h"
#include "suite_env.h"
#include "ws_client.h"

namespace {

class Push : public LinkedSuite<Push> {
protected:
  // These pin down the tick's own messages; the pushes on MPD's change
  // reports have their suite beside this one.
  static void SetUpTestSuite() { start_suite({{"KELP_NO_IDLE", "1"}}); }

  static void open_page(WsClient &page) {
    ASSERT_TRUE(page.connect(kelp_->port())) << page.handshake_status();
  }
  static int song_id() { return std::stoi(server_->status_field("songid")); }
  // The first tick whose state does not hold `old` (the mode before a
  // change): a tick may have read MPD's status just before the change and
  // reach the page after it.
  static std::vector<std::string> tick_without(WsClient &page,
                                               const std::string &old) {
    std::vector<std::string> tick = read_tick(page);
    for (int i = 0;
         i < 2 && !tick.empty() && tick[0].find(old) != std::string::npos; ++i)
      tick = read_tick(page);
    return tick;
  }
};

// Each page gets the same complete "state" text even though a "song_change"
// is built for every page within the same push loop.
TEST_F(Push, TwoPagesWhenTheSongChanges) {
  ASSERT_TRUE(server_->set_queue({"albums/Aurora"}));
  server_->command({"play 0", "pause 1"});
  WsClient a, b;
  open_page(a);
  open_page(b);
  ASSERT_TRUE(settle(a));
  ASSERT_TRUE(settle(b));

  server_->command({"play 2", "pause 1"});
  std::string state = state_message(3, 100, 0, 0, 0, 0, 0, 2, 0, 3, song_id());
  std::string song =
      "{\"type\": \"song_change\", \"data\":{\"pos\":2,\"title\":\"Dusk\","
      "\"uri\":\"albums/Aurora/03 Dusk.flac\",\"artist\":\"Ada Lane\","
      "\"album\":\"Aurora\"}}";
  std::string outputs = "{\"type\":\"outputs\", \"data\":{ \"0\":1, \"1\":1 }}";
  for (WsClient *page : {&a, &b}) {
    // A page that settled a tick before the other may still hold one tick
    // from before the change; the first tick with the new state must carry
    // the song.
    std::vector<std::string> tick = read_tick(*page);
    for (int i = 0; i < 2 && !tick.empty() && tick[0] != state; ++i)
      tick = read_tick(*page);
    EXPECT_EQ(tick, (std::vector<std::string>{state, song, outputs}));
  }
  // Once seen, the song is not sent again.
  EXPECT_EQ(read_tick(a), (std::vector<std::string>{state, outputs}));
}

TEST_F(Push, FreshPageGetsSongAndQueueOnce) {
  ASSERT_TRUE(server_->set_queue({"albums/Basalt"}));
  server_->command({"play 1", "pause 1"});
  WsClient page;
  open_page(page);
  std::vector<std::string> first = read_tick(page);
  ASSERT_EQ(first.size(), 4u) << ::testing::PrintToString(first);
  EXPECT_TRUE(is_type(first[0], "state"));
  EXPECT_EQ(
      first[1],
      "{\"type\": \"song_change\", \"data\":{\"pos\":1,\"title\":\"Sand\","
      "\"uri\":\"albums/Basalt/02 Sand.flac\",\"artist\":\"Bo Ruiz\","
      "\"album\":\"Basalt\"}}");
  EXPECT_EQ(first[2], LINK_UPDATE_QUEUE_MSG);
  EXPECT_TRUE(is_type(first[3], "outputs"));
  std::vector<std::string> second = read_tick(page);
  EXPECT_EQ(second.size(), 2u) << ::testing::PrintToString(second);

  // A queue change reaches the page as one "update_queue".
  server_->command({"add \"albums/Cirrus\""});
  std::vector<std::string> changed = read_tick(page);
  // (A tick that read the status before the change has nothing more.)
  for (int i = 0; i < 2 && changed.size() == 2; ++i)
    changed = read_tick(page);
  ASSERT_EQ(changed.size(), 3u) << ::testing::PrintToString(changed);
  EXPECT_EQ(changed[1], LINK_UPDATE_QUEUE_MSG);
  EXPECT_EQ(read_tick(page).size(), 2u);
}

TEST_F(Push, NoCurrentSongGivesOneEmptyFrame) {
  WsClient page;
  open_page(page);
  std::vector<std::string> first = read_tick(page);
  ASSERT_EQ(first.size(), 4u) << ::testing::PrintToString(first);
  EXPECT_EQ(first[0], state_message(1, 100, 0, 0, 0, 0, 0, -1, 0, 0, -1));
  EXPECT_EQ(first[1], "");
  EXPECT_EQ(first[2], LINK_UPDATE_QUEUE_MSG);
  EXPECT_EQ(read_tick(page).size(), 2u);
}

TEST_F(Push, StateForStopPlayPauseAndOutputs) {
  ASSERT_TRUE(server_->set_queue({"albums/Basalt", "long/Steady Tone.flac"}));
  server_->command({"repeat 1", "single 1", "crossfade 3", "consume 1",
                    "random 1", "setvol 40", "play 2", "seek 2 100",
                    "pause 1"});
  int id = song_id();
  WsClient page;
  open_page(page);
  ASSERT_TRUE(settle(page));

  std::vector<std::string> paused = read_tick(page);
  ASSERT_FALSE(paused.empty());
  EXPECT_EQ(paused[0], state_message(3, 40, 1, 1, 3, 1, 1, 2, 100, 600, id));

  auto resumed = std::chrono::steady_clock::now();
  server_->command({"pause 0"});
  std::vector<std::string> playing = tick_without(page, "\"state\":3,");
  ASSERT_FALSE(playing.empty());
  EXPECT_TRUE(is_state_playing_on(playing[0], 100, resumed, [&](int elapsed) {
    return state_message(2, 40, 1, 1, 3, 1, 1, 2, elapsed, 600, id);
  })) << playing[0];

  // Stopped: the current song stays, the elapsed time goes back to 0.
  server_->command({"stop"});
  std::vector<std::string> stopped = tick_without(page, "\"state\":2,");
  ASSERT_FALSE(stopped.empty());
  EXPECT_EQ(stopped[0], state_message(1, 40, 1, 1, 3, 1, 1, 2, 0, 0, id));

  server_->mpc({"disable", "2"});
  std::vector<std::string> tick = read_tick(page);
  for (int i = 0; i < 2 && !tick.empty() && tick.back() == stopped.back(); ++i)
    tick = read_tick(page);
  ASSERT_FALSE(tick.empty());
  EXPECT_EQ(tick.back(),
            "{\"type\":\"outputs\", \"data\":{ \"0\":1, \"1\":0 }}");
}

// The event script hears "stop" at the online ticks while MPD is stopped,
// at most once a tick, and never while it plays. A tick starts no hook
// while the last one still runs (on a busy machine a run may outlast a
// tick), so the ticks are counted until three hooks have run.
TEST_F(Push, StopHookAtEveryStoppedTick) {
  ASSERT_TRUE(server_->set_queue({"long/Steady Tone.flac"}));
  WsClient page;
  open_page(page);
  ASSERT_TRUE(settle(page));
  size_t before = events().calls().size();
  std::vector<std::string> stops;
  size_t ticks = 0;
  while (stops.size() < 3 && ticks < 10) {
    ASSERT_FALSE(read_tick(page).empty());
    ++ticks;
    std::vector<std::string> calls = events().calls();
    stops.assign(calls.begin() + (long)before, calls.end());
  }
  EXPECT_GE(stops.size(), 3u) << ticks << " ticks";
  // One more: the hook of the tick that settled the page.
  EXPECT_LE(stops.size(), ticks + 1);
  for (const auto &call : stops)
    EXPECT_EQ(call, "[stop]");

  server_->command({"play 0"});
  std::vector<std::string> tick;
  do {
    tick = read_tick(page);
    ASSERT_FALSE(tick.empty());
  } while (tick[0].find("\"state\":2,") == std::string::npos);
  // The hook of the last stopped tick began before that tick's state went
  // out, and may record itself later on a busy machine: three ticks on,
  // it has.
  for (int i = 0; i < 3; ++i)
    ASSERT_FALSE(read_tick(page).empty());
  size_t playing_from = events().calls().size();
  for (int i = 0; i < 3; ++i)
    ASSERT_FALSE(read_tick(page).empty());
  EXPECT_EQ(events().calls().size(), playing_from);
}

// A plain HTTP connection open across ticks gets none of the push: its
// next answer is the clean HTTP response, and its first byte is "H".
TEST_F(Push, PlainHttpConnectionGetsNothing) {
  HttpClient http;
  ASSERT_TRUE(http.connect(kelp_->port()));
  ASSERT_TRUE(http.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(http.read_response());
  WsClient page;
  open_page(page);
  ASSERT_FALSE(read_tick(page).empty());
  ASSERT_FALSE(read_tick(page).empty()); // two ticks with the HTTP one idle
  ASSERT_TRUE(http.send(
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  auto second = http.read_response();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(second->raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(http.read_until_close(2000), "");
}

} // namespace
