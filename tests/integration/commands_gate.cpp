// While the MPD link is down only the NAS and password commands pass:
// nothing else may touch MPD or the appliance until the link is up again.
#include "command_table.h"
#include "commands_env.h"

namespace {

// The link's own connection "error" (no spaces) comes every two seconds
// while the connect fails; it is not a reply.
bool is_reply(const std::string &m) {
  return !is_push(m) && m.rfind("{\"type\":\"error\",\"data\":", 0) != 0;
}

// Sends `text`, then "MPD_API_GET_MPDHOST" (answered in every link state),
// and returns the replies that came before the "mpdhost" one.
std::vector<std::string> send_offline(WsClient &ws, const std::string &text) {
  std::vector<std::string> replies;
  EXPECT_TRUE(ws.send(text));
  EXPECT_TRUE(ws.send("MPD_API_GET_MPDHOST"));
  for (int i = 0; i < 20; ++i) {
    auto m = ws.receive(500);
    if (!m || !is_reply(*m)) continue;
    if (type_of(*m) == "mpdhost") return replies;
    replies.push_back(*m);
  }
  ADD_FAILURE() << "no mpdhost reply after " << text;
  return replies;
}

TEST(CommandGate, OnlyNasAndPasswordCommandsPassWhileTheLinkIsDown) {
  KelpWithMpd env;
  // MPD's port is known but nothing answers there for now.
  ASSERT_TRUE(env.mpd_server.start());
  env.mpd_server.stop();
  ASSERT_TRUE(env.start_kelp(false)) << env.kelp.err();
  ASSERT_TRUE(env.kelp.wait_for_output("MPD connection: ", 5000))
      << env.kelp.err();
  write_test_file(env.kelp.dir() + "/sysroot/home/pi/plugins/echo/run.sh",
                  "#!/bin/sh\necho plugged\n", 0755);

  WsClient ws;
  ASSERT_TRUE(env.open(ws));
  const char *gated[] = {
      "MPD_API_SET_VOLUME,40",
      "MPD_API_RM_ALL",
      "MPD_API_GET_QUEUE,0",
      "MPD_API_SEARCH,Dawn",
      "MPD_API_SET_PLAY",
      "MPD_API_GET_BROWSE,0,/",
      "MPD_API_PLAY_TRACK,1",
      "MPD_API_GET_OUTPUTS",
      "SYSTEM_REBOOT",
      "SYSTEM_POWEROFF",
      "INPLACE_UPDATE",
      "MPD_API_GET_DASHBOARD",
      "ACTIVATE_PLUGIN,/home/pi/plugins/echo",
  };
  for (const char *t : gated) {
    SCOPED_TRACE(t);
    EXPECT_TRUE(send_offline(ws, t).empty());
  }
  EXPECT_TRUE(env.events.calls_but_stop()
                  .empty()); // not even the browse or isolate hook
  for (auto &call : env.kelp.fake_calls("systemd-run"))
    EXPECT_EQ(call, "[systemctl][stop][kelp]"); // only the idle stop, if any
  EXPECT_TRUE(env.kelp.fake_calls("sync").empty());
  EXPECT_TRUE(env.kelp.running());

  // The JSON-form commands are never silent: each says why it did not run,
  // whatever its arguments.
  for (int i = MPD_CMD_COUNT; i < CMD_ROW_COUNT; ++i) {
    std::string name = command_table[i].name;
    for (const std::string &text : {name + ",{}", name}) {
      SCOPED_TRACE(text);
      EXPECT_EQ(send_offline(ws, text),
                std::vector<std::string>{"{\"type\":\"error\", \"data\": \"" +
                                         name + ": MPD is not connected\"}"});
    }
  }

  // The NAS settings can be repaired while MPD is out of reach.
  auto nas = send_offline(ws, "MPD_API_SET_MPDHOST,//nas/music,ann");
  ASSERT_EQ(nas.size(), 1u);
  EXPECT_EQ(type_of(nas[0]), "nas_start");

  // Once MPD answers, the link comes up and the commands pass.
  ASSERT_TRUE(env.mpd_server.restart());
  EXPECT_TRUE(ws.receive_containing("\"type\":\"outputnames\"", 5000));
  EXPECT_TRUE(send_and_settle(ws, "MPD_API_SET_VOLUME,40").empty());
  EXPECT_EQ(env.mpd_server.status_field("volume"), "40");
}

// A password sent by a page is used from the next connect on.
TEST(CommandGate, PasswordFromAPageOpensTheLink) {
  KelpWithMpd env;
  MpdOptions locked;
  locked.password = "s3cret";
  ASSERT_TRUE(env.start(locked, false)) << env.kelp.err();
  WsClient ws;
  ASSERT_TRUE(env.open(ws));
  ASSERT_TRUE(ws.send("MPD_API_SET_MPDPASS,s3cret"));
  // Without the password MPD refuses the status; a "state" push proves it.
  EXPECT_TRUE(ws.receive_containing("\"type\":\"state\"", 6000));
  EXPECT_TRUE(send_and_settle(ws, "MPD_API_SET_VOLUME,40").empty());
  EXPECT_EQ(env.mpd_server.status_field("volume"), "40");
  EXPECT_EQ(env.kelp.err().find("s3cret"), std::string::npos);
}

} // namespace
