// The "outputs", "outputnames", "song_change" and "state" builders, called
// directly on a link to a real MPD, and what the link's tick does with the
// state it reads.
#include <gtest/gtest.h>
#include <mpd/client.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "kelp_process.h"
#include "link_pages.h"
#include "mpd_fixture.h"
#include "mpd_link.h"
#include "mpd_messages.h"
#include "recorder.h"
#include "shell_programs.h"
#include "state.h"

namespace {

// The stop hook runs the event script under KELP_SYSROOT: the recorder of
// the test support.
std::string g_sysroot;

EventScript events() { return EventScript(g_sysroot); }

class SysrootEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    g_sysroot = make_test_dir("kelp-builders");
    ASSERT_FALSE(g_sysroot.empty());
    setenv("KELP_SYSROOT", g_sysroot.c_str(), 1);
    ASSERT_TRUE(events().install());
  }
  void TearDown() override { remove_test_dir(g_sysroot); }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new SysrootEnvironment);

class Builders : public ::testing::Test {
protected:
  static MpdFixture *server;

  static void SetUpTestSuite() {
    server = new MpdFixture;
    ASSERT_TRUE(server->start()) << server->log();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(server->running());
    mpd.conn = mpd_connection_new("127.0.0.1", server->port(), 5000);
    ASSERT_NE(mpd.conn, nullptr);
    ASSERT_EQ(mpd_connection_get_error(mpd.conn), MPD_ERROR_SUCCESS);
    mpd.link_state = LINK_ONLINE;
    // What the loop does when the tick asks for the stop hook, here at once.
    mpd_link_on_stopped([](struct mg_server *) { run_event_hook("stop"); });
    server->command({"stop", "clear", "repeat 0", "random 0", "single 0",
                     "consume 0", "crossfade 0", "setvol 100", "enableoutput 0",
                     "enableoutput 1"});
    events().clear();
  }
  void TearDown() override {
    if (mpd.conn != nullptr) mpd_connection_free(mpd.conn);
    mpd.conn = nullptr;
    mpd.link_state = LINK_CONNECT;
  }

  // Plays the first queue entry, then pauses at `seconds` (or keeps
  // playing when `pause` is false).
  void play_at(int seconds, bool pause) {
    server->command({"play 0", "seek 0 " + std::to_string(seconds)});
    if (pause) server->command({"pause 1"});
  }

  std::string build(int (*builder)(char *)) {
    static char buf[OUT_BUF_SIZE];
    memset(buf, '#', sizeof buf);
    int len = builder(buf);
    EXPECT_GE(len, 0);
    EXPECT_LT(len, OUT_BUF_SIZE);
    return std::string(buf, static_cast<size_t>(len < 0 ? 0 : len));
  }
};
MpdFixture *Builders::server = nullptr;

int outputs_with_names(char *buf) { return mpd_put_outputs(buf, 1); }
int outputs_enabled(char *buf) { return mpd_put_outputs(buf, 0); }

TEST_F(Builders, OutputsBothForms) {
  EXPECT_EQ(build(outputs_with_names),
            "{\"type\":\"outputnames\", \"data\":{ \"0\":\"Null A\", "
            "\"1\":\"Null \\\"B\\\\ out\" }}");
  EXPECT_EQ(build(outputs_enabled),
            "{\"type\":\"outputs\", \"data\":{ \"0\":1, \"1\":1 }}");

  server->mpc({"disable", "2"});
  EXPECT_EQ(build(outputs_enabled),
            "{\"type\":\"outputs\", \"data\":{ \"0\":1, \"1\":0 }}");
  server->mpc({"disable", "1"});
  EXPECT_EQ(build(outputs_enabled),
            "{\"type\":\"outputs\", \"data\":{ \"0\":0, \"1\":0 }}");
}

TEST_F(Builders, CurrentSongMessages) {
  struct Case {
    std::string uri;
    std::string message;
  } cases[] = {
      {"albums/Basalt/02 Sand.flac",
       "{\"type\": \"song_change\", \"data\":{\"pos\":0,\"title\":\"Sand\","
       "\"uri\":\"albums/Basalt/02 Sand.flac\",\"artist\":\"Bo Ruiz\","
       "\"album\":\"Basalt\"}}"},
      {"odd/quote.flac",
       "{\"type\": \"song_change\", \"data\":{\"pos\":0,\"title\":\"Say "
       "\\\"hi\\\" "
       "\\\\ now then\",\"uri\":\"odd/quote.flac\",\"artist\":\"Ada Lane\","
       "\"album\":\"Oddities\"}}"},
      {"odd/no title.flac", "{\"type\": \"song_change\", "
                            "\"data\":{\"pos\":0,\"title\":\"no title.flac\","
                            "\"uri\":\"odd/no title.flac\",\"artist\":\"Ada "
                            "Lane\",\"album\":\"Oddities\"}}"},
      {"odd/no artist.flac",
       "{\"type\": \"song_change\", \"data\":{\"pos\":0,\"title\":\"Nobody "
       "Sings\","
       "\"uri\":\"odd/no "
       "artist.flac\",\"artist\":\"-\",\"album\":\"Oddities\"}}"},
      {"odd/no album.flac", "{\"type\": \"song_change\", "
                            "\"data\":{\"pos\":0,\"title\":\"Loose Track\","
                            "\"uri\":\"odd/no album.flac\",\"artist\":\"Ada "
                            "Lane\",\"album\":\"-\"}}"},
      {"odd/Caf\xc3\xa9 \xc3\x9cn\xc3\xaf"
       "code.flac",
       "{\"type\": \"song_change\", \"data\":{\"pos\":0,\"title\":\"\xc3\x87"
       "a va "
       "\xe2\x80\x94 \xc3\xa9t\xc3\xa9\",\"uri\":\"odd/Caf\xc3\xa9 "
       "\xc3\x9cn\xc3\xaf"
       "code.flac\",\"artist\":\"Bj\xc3\xb6rk \xc3\x85ngstr\xc3\xb6m\","
       "\"album\":\"Oddities\"}}"},
      {"odd/long album 1.flac",
       "{\"type\": \"song_change\", \"data\":{\"pos\":0,\"title\":\"Long One\","
       "\"uri\":\"odd/long album 1.flac\",\"artist\":\"Ada "
       "Lane\",\"album\":\"" +
           mpd_fixture_long_album() + "\"}}"},
  };
  for (const Case &c : cases) {
    ASSERT_TRUE(server->set_queue({c.uri})) << c.uri;
    play_at(0, true);
    EXPECT_EQ(build(mpd_put_current_song), c.message) << c.uri;
  }

  // "pos" is the queue position of the current song.
  ASSERT_TRUE(server->set_queue({"albums/Aurora"}));
  server->command({"play 2", "pause 1"});
  EXPECT_EQ(
      build(mpd_put_current_song),
      "{\"type\": \"song_change\", \"data\":{\"pos\":2,\"title\":\"Dusk\","
      "\"uri\":\"albums/Aurora/03 Dusk.flac\",\"artist\":\"Ada Lane\","
      "\"album\":\"Aurora\"}}");
}

TEST_F(Builders, NoCurrentSongWritesNothing) {
  char buf[64];
  memset(buf, '#', sizeof buf);
  EXPECT_EQ(mpd_put_current_song(buf), 0);
  EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '#'));
  // The link is still usable afterwards.
  EXPECT_GT(build(outputs_enabled).size(), 0u);
}

TEST_F(Builders, StateMessage) {
  char buf[OUT_BUF_SIZE];
  int song_id = 12345;
  uint32_t version = 12345;
  bool stopped = false;

  // Stopped with an empty queue: no song. The builder only reports the
  // stop; the hook is the tick's (below).
  int len = mpd_put_state(buf, &song_id, &version, &stopped);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(len)),
            "{\"type\":\"state\", \"data\":{ \"state\":1, \"volume\":100, "
            "\"repeat\":0, "
            "\"single\":0, \"crossfade\":0, \"consume\":0, \"random\":0,  "
            "\"songpos\": -1, "
            "\"elapsedTime\": 0, \"totalTime\":0,  \"currentsongid\": -1}}");
  EXPECT_EQ(song_id, -1);
  EXPECT_EQ(version, static_cast<uint32_t>(
                         std::stoul(server->status_field("playlist"))));
  EXPECT_TRUE(stopped);
  EXPECT_EQ(events().calls(), std::vector<std::string>{});

  // Paused at 100 s of the long track, modes and volume changed.
  ASSERT_TRUE(server->set_queue({"albums/Basalt", "long/Steady Tone.flac"}));
  server->command({"repeat 1", "single 1", "crossfade 3", "consume 1",
                   "random 1", "setvol 40", "play 2", "seek 2 100", "pause 1"});
  int id = std::stoi(server->status_field("songid"));
  len = mpd_put_state(buf, &song_id, &version, &stopped);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(len)),
            state_message(3, 40, 1, 1, 3, 1, 1, 2, 100, 600, id));
  EXPECT_EQ(song_id, id);
  EXPECT_EQ(version, static_cast<uint32_t>(
                         std::stoul(server->status_field("playlist"))));
  EXPECT_FALSE(stopped);

  // Playing: the elapsed time moves on.
  auto resumed = std::chrono::steady_clock::now();
  server->command({"pause 0"});
  len = mpd_put_state(buf, &song_id, &version);
  std::string playing(buf, static_cast<size_t>(len));
  EXPECT_TRUE(is_state_playing_on(playing, 100, resumed, [&](int elapsed) {
    return state_message(2, 40, 1, 1, 3, 1, 1, 2, elapsed, 600, id);
  })) << playing;
  EXPECT_EQ(mpd.link_state, LINK_ONLINE);
}

// The online tick reads the state into the link's marks and asks for the
// stop hook at each stopped status; a push on MPD's change report never does.
TEST_F(Builders, TickRunsTheStopHookWhileStopped) {
  mpd_poll(nullptr);
  EXPECT_EQ(events().calls(), std::vector<std::string>{"[stop]"});
  EXPECT_EQ(mpd.last_song_id, -1);
  mpd_push_now(nullptr);
  EXPECT_EQ(events().calls(), std::vector<std::string>{"[stop]"});

  ASSERT_TRUE(server->set_queue({"albums/Basalt"}));
  play_at(0, true);
  mpd_poll(nullptr);
  server->command({"pause 0"});
  mpd_poll(nullptr);
  EXPECT_EQ(events().calls(), std::vector<std::string>{"[stop]"});
  EXPECT_EQ(mpd.last_song_id, std::stoi(server->status_field("songid")));
  EXPECT_EQ(mpd.last_queue_version, static_cast<uint32_t>(std::stoul(
                                        server->status_field("playlist"))));

  server->command({"stop"});
  mpd_poll(nullptr);
  EXPECT_EQ(events().calls(), (std::vector<std::string>{"[stop]", "[stop]"}));
  EXPECT_EQ(mpd.link_state, LINK_ONLINE);
}

// A link whose MPD has gone: each builder logs and reports nothing and
// leaves the link alone; the link marks itself failed, and the next tick
// drops it.
TEST(BuildersDeadLink, FailuresLogAndReturnZero) {
  MpdFixture server;
  ASSERT_TRUE(server.start()) << server.log();
  mpd.conn = mpd_connection_new("127.0.0.1", server.port(), 5000);
  ASSERT_EQ(mpd_connection_get_error(mpd.conn), MPD_ERROR_SUCCESS);
  mpd.link_state = LINK_ONLINE;
  server.kill();
  events().clear();

  static char buf[OUT_BUF_SIZE];
  int song_id = 7;
  uint32_t version = 9;
  testing::internal::CaptureStderr();
  int state_len = mpd_put_state(buf, &song_id, &version);
  int state_link = mpd.link_state;
  int outputs_len = mpd_put_outputs(buf, 0);
  int song_len = mpd_put_current_song(buf);
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(state_len, 0);
  EXPECT_EQ(state_link, LINK_ONLINE);
  EXPECT_EQ(song_id, 7); // left alone
  EXPECT_EQ(version, 9u);
  EXPECT_EQ(outputs_len, 0);
  EXPECT_EQ(song_len, 0);
  EXPECT_EQ(err.rfind("MPD mpd_run_status: ", 0), 0u) << err;
  EXPECT_NE(err.find("\nMPD outputs: "), std::string::npos) << err;
  EXPECT_EQ(mpd.link_state, LINK_ONLINE);

  // The error of a lost connection cannot be cleared: the link fails.
  EXPECT_FALSE(mpd_link_clear_error());
  EXPECT_EQ(mpd.link_state, LINK_FAILED);

  // An online tick on it: logged, the marks left alone, no stop hook.
  mpd.link_state = LINK_ONLINE;
  mpd.last_song_id = 7;
  mpd.last_queue_version = 9;
  testing::internal::CaptureStderr();
  mpd_poll(nullptr);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(mpd.link_state, LINK_FAILED);
  EXPECT_EQ(mpd.last_song_id, 7);
  EXPECT_EQ(mpd.last_queue_version, 9u);
  EXPECT_EQ(err.rfind("MPD mpd_run_status: ", 0), 0u) << err;
  EXPECT_NE(err.find("\nMPD outputs: "), std::string::npos) << err;
  EXPECT_EQ(events().calls(),
            std::vector<std::string>{}); // no stop hook without a status

  testing::internal::CaptureStderr();
  mpd_poll(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "MPD connection failed.\n");
  EXPECT_EQ(mpd.conn, nullptr);
  EXPECT_EQ(mpd.link_state, LINK_CONNECT);
  mpd.last_song_id = 0;
  mpd.last_queue_version = 0;
}

} // namespace
