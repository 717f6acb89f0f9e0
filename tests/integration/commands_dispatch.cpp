// The dispatcher through the real binary: texts that do not fit a command's
// form are dropped without a trace, numbers are read as sscanf reads them,
// text arguments reach MPD byte for byte, MPD's errors go to the asking page
// alone, and the hooks follow the page's Host header.
#include <stdlib.h>

#include "commands_env.h"

namespace {

class Dispatch : public SharedKelpWithMpd {
protected:
  void SetUp() override {
    ASSERT_NE(env_, nullptr);
    ASSERT_TRUE(mpd().set_queue(aurora()));
    mpd().command({"stop", "setvol 20", "enableoutput 0", "enableoutput 1",
                   "random 0", "crossfade 0"});
    env_->events.clear();
  }
  static MpdFixture &mpd() { return env_->mpd_server; }
  static std::vector<std::string> aurora() {
    return {"albums/Aurora/01 Dawn.flac", "albums/Aurora/02 Noon.flac",
            "albums/Aurora/03 Dusk.flac"};
  }
  static std::vector<std::string> files() {
    std::vector<std::string> f;
    std::string list = mpd().command({"playlistinfo"});
    size_t at = 0;
    while ((at = list.find("file: ", at)) != std::string::npos) {
      at += 6;
      f.push_back(list.substr(at, list.find('\n', at) - at));
    }
    return f;
  }
  static std::string first_id() {
    std::string list = mpd().command({"playlistinfo"});
    size_t at = list.find("\nId: ");
    return at == std::string::npos
               ? ""
               : list.substr(at + 5, list.find('\n', at + 5) - at - 5);
  }
};

TEST_F(Dispatch, TextsThatDoNotFitAreDroppedSilently) {
  const char *texts[] = {
      "MPD_API_RM_TRACKX,5",      "MPD_API_RM_TRACK",
      "MPD_API_RM_TRACK,",        "MPD_API_RM_TRACK,x",
      "MPD_API_RM_RANGE,0",       "MPD_API_MOVE_TRACK,1",
      "MPD_API_SEARCH_2,Dawn",    "MPD_API_SEARCH,",
      "MPD_API_SEARCH2,4",        "MPD_API_SEARCH2,4,",
      "MPD_API_ADD_TRACK",        "MPD_API_ADD_TRACK,",
      "MPD_API_ADD_TRACK,,,",     "MPD_API_ADD_TRACKS,albums",
      "MPD_API_ADD_PLAY_TRACK,",  "MPD_API_ADD_PLAYLIST",
      "MPD_API_SAVE_QUEUE,",      "MPD_API_GET_QUEUE",
      "MPD_API_GET_QUEUE,",       "MPD_API_GET_QUEUE,x",
      "MPD_API_TOGGLE_OUTPUT,1",  "MPD_API_SET_SEEK,5",
      "MPD_API_SET_VOLUME,101",   "MPD_API_SET_VOLUME,-1",
      "MPD_API_SET_VOLUME,",      "MPD_API_TOGGLE_RANDOM,",
      "MPD_API_TOGGLE_CROSSFADE", "ACTIVATE_PLUGIN",
      "ACTIVATE_PLUGIN,",         "MPD_API_SET_MPDHOST,",
      "MPD_API_SET_MPDPASS",      "NOT_A_COMMAND",
      "mpd_api_rm_all",           " MPD_API_RM_ALL",
  };
  WsClient ws;
  ASSERT_TRUE(env_->open(ws));
  for (const char *t : texts) {
    SCOPED_TRACE(t);
    auto replies = send_and_settle(ws, t);
    EXPECT_TRUE(replies.empty()) << replies[0];
  }
  EXPECT_EQ(files(), aurora());
  EXPECT_EQ(mpd().status_field("volume"), "20");
  EXPECT_EQ(mpd().status_field("random"), "0");
  EXPECT_EQ(mpd().status_field("xfade"), "");
  EXPECT_EQ(mpd().command({"outputs"}).find("outputenabled: 0"),
            std::string::npos);
  EXPECT_TRUE(env_->events.calls_but_stop().empty());
  EXPECT_TRUE(env_->kelp.fake_calls("sync").empty()); // no plug-in ran
  EXPECT_TRUE(env_->kelp.running());
}

TEST_F(Dispatch, NumbersAreReadAsSscanfReadsThem) {
  struct {
    const char *text;
    const char *volume;
  } cases[] = {
      {"MPD_API_SET_VOLUME,100", "100"},       {"MPD_API_SET_VOLUME,40", "40"},
      {"MPD_API_SET_VOLUME,0", "0"},           {"MPD_API_SET_VOLUME, 30", "30"},
      {"MPD_API_SET_VOLUME,+25", "25"},        {"MPD_API_SET_VOLUME,55d", "55"},
      {"MPD_API_SET_VOLUME,66,9", "66"},       {"MPD_API_SET_VOLUME,101", "66"},
      {"MPD_API_SET_VOLUME,4294967295", "66"},
  };
  WsClient ws;
  ASSERT_TRUE(env_->open(ws));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(send_and_settle(ws, c.text).empty());
    EXPECT_EQ(mpd().status_field("volume"), c.volume);
  }
  // A crossfade keeps its number; a switch is on for any number but 0.
  EXPECT_TRUE(send_and_settle(ws, "MPD_API_TOGGLE_CROSSFADE,1").empty());
  EXPECT_EQ(mpd().status_field("xfade"), "1");
  EXPECT_TRUE(send_and_settle(ws, "MPD_API_TOGGLE_RANDOM,-1").empty());
  EXPECT_EQ(mpd().status_field("random"), "1");
}

TEST_F(Dispatch, TextArgumentsReachMpdUnchanged) {
  WsClient ws;
  ASSERT_TRUE(env_->open(ws));
  const std::string stream = "http://127.0.0.1:9/a,b\"c,,d";
  EXPECT_TRUE(send_and_settle(ws, "MPD_API_ADD_TRACK," + stream).empty());
  EXPECT_EQ(files().back(), stream);

  // Empty fields decide nothing about the text: it begins after the comma.
  const std::string name = ",saved \"q\", x";
  mpd().command({"rm \",saved \\\"q\\\", x\""});
  EXPECT_TRUE(send_and_settle(ws, "MPD_API_SAVE_QUEUE," + name).empty());
  std::string lists = mpd().command({"listplaylists"});
  EXPECT_NE(lists.find("playlist: " + name + "\n"), std::string::npos) << lists;

  auto found = send_and_settle(ws, "MPD_API_SEARCH,say \"hi\"");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found[0].find("\"uri\":\"odd/quote.flac\""), std::string::npos);
  auto tagged = send_and_settle(ws, "MPD_API_SEARCH2,1,Ada Lane,");
  ASSERT_EQ(tagged.size(), 1u); // the trailing comma is part of the text
  EXPECT_EQ(tagged[0], "{\"type\":\"search\",\"data\":[ ]}");
  auto browsed = send_and_settle(ws, "MPD_API_GET_BROWSE,0,a+b c");
  ASSERT_EQ(browsed.size(), 1u);
  EXPECT_NE(browsed[0].find("\"uri\":\"a+b c/x+y z.flac\""), std::string::npos);
}

// MPD reads one command per line: a line feed in a text argument would have
// MPD run the rest as commands of their own and put the link out of step.
// Such texts are dropped like any text that does not fit its command.
TEST_F(Dispatch, LineFeedsInTextArgumentsReachNoMpdCommand) {
  const std::string rest = "x\"\nsetvol 77\n\"";
  const std::string texts[] = {
      "MPD_API_ADD_TRACK," + rest,    "MPD_API_ADD_PLAY_TRACK," + rest,
      "MPD_API_ADD_PLAYLIST," + rest, "MPD_API_SAVE_QUEUE," + rest,
      "MPD_API_SEARCH," + rest,       "MPD_API_SEARCH2,1," + rest,
      "MPD_API_GET_BROWSE,0," + rest, "MPD_API_SET_MPDPASS," + rest,
  };
  WsClient ws;
  ASSERT_TRUE(env_->open(ws));
  int connects = env_->kelp.count_output("MPD connected.");
  for (const std::string &t : texts) {
    SCOPED_TRACE(t);
    auto replies = send_and_settle(ws, t);
    EXPECT_TRUE(replies.empty()) << replies[0];
    EXPECT_EQ(mpd().status_field("volume"), "20");
  }
  // The refused password did not reconnect the link either.
  for (auto &m : ws.collect(2200))
    EXPECT_EQ(m.find("disconnected"), std::string::npos);
  EXPECT_EQ(env_->kelp.count_output("MPD connected."), connects);
  EXPECT_EQ(files(), aurora());
}

TEST_F(Dispatch, MpdErrorsGoToTheAskingPageOnly) {
  WsClient asking, other;
  ASSERT_TRUE(env_->open(asking));
  ASSERT_TRUE(env_->open(other));
  const char *texts[] = {"MPD_API_PLAY_TRACK,999999", "MPD_API_MOVE_TRACK,0,1",
                         "MPD_API_ADD_PLAYLIST,No Such List",
                         "MPD_API_TOGGLE_OUTPUT,9,1",
                         "MPD_API_ADD_PLAY_TRACK,no/such.flac"};
  for (const char *t : texts) {
    SCOPED_TRACE(t);
    auto replies = send_and_settle(asking, t);
    ASSERT_EQ(replies.size(), 1u);
    const std::string head = "{\"type\":\"error\", \"data\": \"";
    EXPECT_EQ(replies[0].rfind(head, 0), 0u) << replies[0];
    EXPECT_GT(replies[0].size(), head.size() + 2);
    EXPECT_EQ(replies[0].substr(replies[0].size() - 2), "\"}");
  }
  EXPECT_TRUE(replies_within(other, 1200).empty());
  // The error was cleared: the link goes on working.
  EXPECT_TRUE(send_and_settle(asking, "MPD_API_SET_VOLUME,33").empty());
  EXPECT_EQ(mpd().status_field("volume"), "33");
  EXPECT_EQ(files(), aurora());
  // No song was started by the failed add, so its hook did not run; the
  // failed play ran it all the same (the page came by IP address).
  EXPECT_EQ(env_->events.calls_but_stop(),
            (std::vector<std::string>{"[isolate]", "[stop-avahi]"}));
}

TEST_F(Dispatch, StopAvahiFollowsTheHostHeader) {
  std::string port = std::to_string(env_->kelp.port());
  struct {
    std::string host;
    bool stop_avahi;
  } cases[] = {
      {"tonewell.local:" + port, false}, {"tonewell.local", false},
      {"127.0.0.1:" + port, true},       {"TONEWELL.LOCAL:" + port, true},
      {"[::1]:" + port, true},           {"local:" + port, true},
  };
  mpd().set_queue({"long/Steady Tone.flac"});
  for (const auto &c : cases) {
    SCOPED_TRACE(c.host);
    WsClient ws;
    ASSERT_TRUE(env_->open(ws, c.host));
    env_->events.clear();
    EXPECT_TRUE(send_and_settle(ws, "MPD_API_SET_PLAY").empty());
    std::vector<std::string> expected = {"[isolate]"};
    if (c.stop_avahi) expected.push_back("[stop-avahi]");
    EXPECT_EQ(env_->events.calls_but_stop(), expected);
    EXPECT_EQ(mpd().status_field("state"), "play");
  }
}

TEST_F(Dispatch, HooksThatRunWhateverTheArguments) {
  WsClient ws;
  ASSERT_TRUE(env_->open(ws, "tonewell.local"));
  struct {
    const char *text;
    std::vector<std::string> hooks;
  } cases[] = {
      {"MPD_API_GET_BROWSE,0", {"[browse]"}},
      {"MPD_API_GET_BROWSE", {"[browse]"}},
      {"MPD_API_GET_BROWSEX,0,albums", {"[browse]"}},
      {"MPD_API_PLAY_TRACK,x", {"[isolate]"}},
      {"MPD_API_PLAY_TRACK", {"[isolate]"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    env_->events.clear();
    EXPECT_TRUE(send_and_settle(ws, c.text).empty());
    EXPECT_EQ(env_->events.calls_but_stop(), c.hooks);
  }
  EXPECT_EQ(mpd().status_field("state"), "stop");
}

// MPD refuses the listing: the asking page gets MPD's text as an "error",
// the link stays connected, and the very next command is carried out.
TEST_F(Dispatch, UnknownBrowsePathIsReportedAndTheLinkStays) {
  WsClient asking, other;
  ASSERT_TRUE(env_->open(asking));
  ASSERT_TRUE(env_->open(other));
  int connects = env_->kelp.count_output("MPD connected.");
  auto replies = send_and_settle(asking, "MPD_API_GET_BROWSE,0,no/such/dir");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0],
            "{\"type\":\"error\", \"data\": \"No such directory\"}");
  EXPECT_TRUE(env_->kelp.wait_for_output("MPD mpd_send_list_meta: ", 1000));
  EXPECT_TRUE(send_and_settle(asking, "MPD_API_SET_VOLUME,34").empty());
  EXPECT_EQ(mpd().status_field("volume"), "34");
  auto queue = send_and_settle(asking, "MPD_API_GET_QUEUE,0");
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(type_of(queue[0]), "queue");
  // No renewal: no page is sent "outputnames" again.
  for (const std::string &m : other.collect(2500))
    EXPECT_EQ(m.find("\"type\":\"outputnames\""), std::string::npos) << m;
  EXPECT_EQ(env_->kelp.count_output("MPD connected."), connects);
  EXPECT_TRUE(replies_within(other, 100).empty());
}

// A text longer than one request to MPD may be gets MPD's client library's
// error, and that error sticks to the connection: the link is dropped
// quietly and connected again, and no page is told "disconnected".
TEST_F(Dispatch, OverlongTextArgumentRenewsTheLinkQuietly) {
  const std::string texts[] = {"MPD_API_SEARCH," + std::string(5000, 'a'),
                               "MPD_API_ADD_TRACK," + std::string(5000, 'a')};
  WsClient ws;
  ASSERT_TRUE(env_->open(ws));
  for (const std::string &t : texts) {
    SCOPED_TRACE(t.substr(0, 20));
    int connects = env_->kelp.count_output("MPD connected.");
    int failed_reads = env_->kelp.count_output("MPD mpd_run_status: ");
    ASSERT_TRUE(ws.send(t));
    std::vector<std::string> replies;
    bool names = false;
    for (int i = 0; i < 20 && !names; ++i) {
      auto m = ws.receive(500);
      if (!m) continue;
      EXPECT_EQ(m->find("disconnected"), std::string::npos);
      names = m->find("\"type\":\"outputnames\"") != std::string::npos;
      if (!is_push(*m)) replies.push_back(*m);
    }
    EXPECT_TRUE(names);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(type_of(replies[0]), "error");
    EXPECT_GT(env_->kelp.count_output("MPD connected."), connects);
    EXPECT_EQ(env_->kelp.count_output("MPD mpd_run_status: "), failed_reads);
    EXPECT_EQ(send_and_settle(ws, "MPD_API_GET_QUEUE,0").size(), 1u);
  }
  EXPECT_EQ(files(), aurora());
}

// Reading only 301 songs of a larger result leaves the link in step: the
// push that follows still reads MPD's status.
TEST_F(Dispatch, LinkStaysInStepAfterALongSearch) {
  WsClient ws;
  ASSERT_TRUE(env_->open(ws));
  auto replies = send_and_settle(ws, "MPD_API_SEARCH,manifold");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(replies[0].find("{\"type\":\"wrap\"}"), std::string::npos);
  auto is_state = [](const std::string &m) {
    return m.find("\"type\":\"state\"") != std::string::npos;
  };
  int states = 0;
  for (auto &m : messages_until(ws, is_state, 2200)) {
    EXPECT_EQ(m.find("disconnected"), std::string::npos);
    states += is_state(m);
  }
  EXPECT_GE(states, 1);
}

} // namespace
