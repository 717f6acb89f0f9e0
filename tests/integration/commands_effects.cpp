// Every command of the table, sent well-formed through a page's WebSocket
// to the real binary: what it changes in MPD (read back from MPD itself),
// what it answers the page, and which device program it starts.
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "commands_env.h"

namespace {

// Each table case runs through one page's socket against an MPD and a kelp that the whole suite
// shares. The loop loads the queue, sends the setup lines to MPD, clears the recorded hook calls,
// and only then builds and sends the command text. send_and_settle adds a probe and returns the
// replies that came before the probe's, so the check reads MPD, the hook record and the faked
// programs after the command has run. Two further tests cover a command answered by a push and one
// whose effect shows through a raw MPD client.
class CommandEffects : public SharedKelpWithMpd {};

struct Case {
  const char *name;
  std::vector<std::string> queue;    // the queue set first
  std::vector<std::string> setup;    // MPD protocol lines then
  // Called after the queue is set, because song ids exist only then: the play case reads ids()[2]
  // at that moment. A plain string would have to be built with the table, before the queue is
  // loaded.
  std::function<std::string()> text; // the command text sent
  // Types of the direct replies only. Pushes are filtered out, and "outputnames" counts as one, so
  // the MPD_API_GET_OUTPUTS case expects an empty list here.
  std::vector<std::string> replies;  // reply types, in order
  // May be null, when the reply types alone decide the case. It receives the whole messages, not
  // their types.
  std::function<void(const std::vector<std::string> &replies)> check;
};

// The cases run in table order. A wrong list of reply types ends the whole test, while a failed
// expectation inside a check lets the next case run.
TEST_F(CommandEffects, EveryCommandDoesItsJob) {
  KelpWithMpd &env = *env_;
  MpdFixture &m = env.mpd_server;
  auto status = [&](const char *key) { return m.status_field(key); };
  // Matches the key together with the line feed before it, so it is found only at the start of a
  // line. In "file: a\nId: 5\nOK\n" the key "Id" matches at offset 7, the value starts at 12 and
  // the line feed at 13 ends it, giving "5".
  auto queue_lines = [&](const char *key) {
    std::vector<std::string> values;
    std::string list = m.command({"playlistinfo"});
    std::string k = std::string("\n") + key + ": ";
    size_t at = 0;
    while ((at = list.find(k, at)) != std::string::npos) {
      // Stops at the start of the value, not past its end: the line feed that closes this value
      // may be the one that opens the next match.
      at += k.size();
      values.push_back(list.substr(at, list.find('\n', at) - at));
    }
    // The first line of the answer has no line feed before it.
    if (list.rfind(std::string(key) + ": ", 0) == 0)
      values.insert(
          values.begin(),
          list.substr(strlen(key) + 2, list.find('\n') - strlen(key) - 2));
    return values;
  };
  auto files = [&] { return queue_lines("file"); };
  auto ids = [&] { return queue_lines("Id"); };
  // Looks for a part of a recorded call, so the expected text can be one word or span several
  // bracketed arguments.
  auto fake_has = [&](const std::string &call) {
    for (auto &c : env.kelp.fake_calls("systemd-run"))
      if (c.find(call) != std::string::npos) return true;
    return false;
  };
  // Compares the whole recorded call, unlike fake_has: a hook started with a further argument
  // would not match.
  auto hooked = [&](const std::string &hook) {
    for (auto &h : env.events.calls_but_stop())
      if (h == "[" + hook + "]") return true;
    return false;
  };
  const std::string aurora1 = "albums/Aurora/01 Dawn.flac";
  const std::string aurora2 = "albums/Aurora/02 Noon.flac";
  const std::string aurora3 = "albums/Aurora/03 Dusk.flac";
  const std::vector<std::string> aurora = {aurora1, aurora2, aurora3};
  const std::string longsong = "long/Steady Tone.flac";
  const std::string plugin = "/home/pi/plugins/echo";
  // Written under the sysroot, while the command names the path without it. The script echoes its
  // arguments so that the reply can show that they arrived.
  write_test_file(env.kelp.dir() + "/sysroot" + plugin + "/run.sh",
                  "#!/bin/sh\necho plugged \"$@\"\n", 0755);
  // MPD refuses to save over an existing playlist, so the name must be free before the save case.
  // The answer is ignored, since the playlist may not exist.
  m.command({"rm \"kelp saved\""});

  // Wraps a fixed text as a function for the table. The lambda holds its own copy, so it stays
  // valid when the loop calls it later.
  auto text = [](std::string t) { return [t] { return t; }; };
  std::vector<Case> cases = {
      {"SYSTEM_REBOOT",
       {},
       {},
       text("SYSTEM_REBOOT"),
       {},
       [&](auto &) { EXPECT_TRUE(fake_has("reboot")); }},
      {"SYSTEM_POWEROFF",
       {},
       {},
       text("SYSTEM_POWEROFF"),
       {},
       [&](auto &) { EXPECT_TRUE(fake_has("poweroff")); }},
      {"ACTIVATE_PLUGIN",
       {},
       {},
       text("ACTIVATE_PLUGIN," + plugin + ",x y"),
       {"plugin"},
       [&](auto &r) {
         // echo joins its arguments with spaces, so this holds whether "x y" arrives as one
         // argument or as two.
         EXPECT_NE(r[0].find("plugged x y"), std::string::npos) << r[0];
       }},
      {"INPLACE_UPDATE",
       {},
       {},
       text("INPLACE_UPDATE"),
       {"update_start"},
       [&](auto &) { EXPECT_TRUE(fake_has("inplace_update.sh")); }},
      {"MPD_API_GET_QUEUE",
       aurora,
       {},
       text("MPD_API_GET_QUEUE,1"),
       {"queue"},
       [&](auto &r) {
         // The comma after the number keeps position 1 from matching 10 or 11. Asking from 1 must
         // leave out the song at position 0.
         EXPECT_NE(r[0].find("\"pos\":1,"), std::string::npos);
         EXPECT_EQ(r[0].find("\"pos\":0,"), std::string::npos);
       }},
      {"MPD_API_GET_BROWSE",
       {},
       {},
       text("MPD_API_GET_BROWSE,0,albums"),
       {"browse"},
       [&](auto &r) {
         EXPECT_NE(r[0].find("\"dir\":\"albums/Basalt\""), std::string::npos);
         EXPECT_TRUE(hooked("browse"));
       }},
      {"MPD_API_GET_MPDHOST",
       {},
       {},
       text("MPD_API_GET_MPDHOST"),
       {"mpdhost"},
       nullptr},
      {"MPD_API_GET_DASHBOARD",
       {},
       {},
       text("MPD_API_GET_DASHBOARD"),
       {"dashboard"},
       [&](auto &) { EXPECT_TRUE(hooked("dashboard")); }},
      {"MPD_API_ADD_TRACK",
       {aurora1},
       {},
       text("MPD_API_ADD_TRACK,albums/Basalt"),
       {},
       [&](auto &) {
         EXPECT_EQ(files(), (std::vector<std::string>{
                                aurora1, "albums/Basalt/01 Stone.flac",
                                "albums/Basalt/02 Sand.flac"}));
       }},
      // The long song: a short tone could end before the check, and MPD
      // would then have stopped at the queue's end.
      {"MPD_API_ADD_PLAY_TRACK",
       {aurora1},
       {},
       text("MPD_API_ADD_PLAY_TRACK," + longsong),
       {},
       [&](auto &) {
         EXPECT_EQ(files(), (std::vector<std::string>{aurora1, longsong}));
         EXPECT_EQ(status("state"), "play");
         // MPD counts positions from 0: the added song lands behind aurora1, at 1.
         EXPECT_EQ(status("song"), "1");
         EXPECT_TRUE(hooked("isolate"));
       }},
      {"MPD_API_ADD_PLAYLIST",
       {aurora1},
       {},
       text("MPD_API_ADD_PLAYLIST,Mixed"),
       {},
       [&](auto &) {
         EXPECT_EQ(files(),
                   (std::vector<std::string>{
                       aurora1, "albums/Basalt/01 Stone.flac", "odd/quote.flac",
                       "albums/Cirrus/02 Rain.flac"}));
       }},
      {"MPD_API_PLAY_TRACK",
       {aurora1, aurora2, longsong},
       {},
       [&] { return "MPD_API_PLAY_TRACK," + ids()[2]; },
       {},
       [&](auto &) {
         EXPECT_EQ(status("state"), "play");
         // Playing does not change the ids, so reading them again gives the id that was sent.
         EXPECT_EQ(status("songid"), ids()[2]);
         EXPECT_TRUE(hooked("isolate"));
       }},
      {"MPD_API_SAVE_QUEUE",
       aurora,
       {},
       text("MPD_API_SAVE_QUEUE,kelp saved"),
       {},
       [&](auto &) {
         std::string list = m.command({"listplaylist \"kelp saved\""});
         EXPECT_EQ(list, "file: " + aurora1 + "\nfile: " + aurora2 +
                             "\nfile: " + aurora3 + "\nOK\n");
       }},
      {"MPD_API_RM_TRACK",
       aurora,
       {},
       [&] { return "MPD_API_RM_TRACK," + ids()[1]; },
       {},
       [&](auto &) {
         EXPECT_EQ(files(), (std::vector<std::string>{aurora1, aurora3}));
       }},
      {"MPD_API_RM_RANGE",
       aurora,
       {},
       text("MPD_API_RM_RANGE,0,2"),
       {},
       [&](auto &) { EXPECT_EQ(files(), std::vector<std::string>{aurora3}); }},
      {"MPD_API_RM_ALL",
       aurora,
       {},
       text("MPD_API_RM_ALL"),
       {},
       [&](auto &) { EXPECT_EQ(status("playlistlength"), "0"); }},
      {"MPD_API_MOVE_TRACK",
       aurora,
       {},
       text("MPD_API_MOVE_TRACK,1,3"),
       {},
       [&](auto &) {
         // The command counts places from 1: "1,3" takes the first song to the third place, and
         // the other two move up.
         EXPECT_EQ(files(),
                   (std::vector<std::string>{aurora2, aurora3, aurora1}));
       }},
      {"MPD_API_SEARCH2",
       {},
       {},
       text("MPD_API_SEARCH2,2,Basalt"),
       {"search"},
       [&](auto &r) {
         EXPECT_NE(r[0].find("\"uri\":\"albums/Basalt/02 Sand.flac\""),
                   std::string::npos);
       }},
      {"MPD_API_SEARCH",
       {},
       {},
       text("MPD_API_SEARCH,zenith"),
       {"search"},
       [&](auto &r) {
         EXPECT_NE(r[0].find("{\"type\":\"wrap\"}"), std::string::npos);
       }},
      {"MPD_API_SET_VOLUME",
       {},
       {"setvol 10"},
       text("MPD_API_SET_VOLUME,40"),
       {},
       [&](auto &) { EXPECT_EQ(status("volume"), "40"); }},
      {"MPD_API_SET_PAUSE",
       {longsong},
       {"play 0"},
       text("MPD_API_SET_PAUSE"),
       {},
       [&](auto &) {
         EXPECT_EQ(status("state"), "pause");
         EXPECT_TRUE(hooked("pause"));
       }},
      {"MPD_API_SET_PLAY",
       {longsong},
       {},
       text("MPD_API_SET_PLAY"),
       {},
       [&](auto &) {
         // The common setup has stopped MPD, so the play state can only come from this command.
         EXPECT_EQ(status("state"), "play");
         EXPECT_TRUE(hooked("isolate"));
       }},
      {"MPD_API_SET_STOP",
       {longsong},
       {"play 0"},
       text("MPD_API_SET_STOP"),
       {},
       [&](auto &) { EXPECT_EQ(status("state"), "stop"); }},
      {"MPD_API_SET_SEEK",
       {longsong},
       {"play 0"},
       [&] { return "MPD_API_SET_SEEK," + ids()[0] + ",300"; },
       {},
       [&](auto &) { EXPECT_GE(atof(status("elapsed").c_str()), 300.0); }},
      // Single and repeat keep MPD on the song it was sent to: a 3 s tone
      // could end before the check on a loaded machine.
      {"MPD_API_SET_NEXT",
       aurora,
       {"repeat 1", "single 1", "play 0"},
       text("MPD_API_SET_NEXT"),
       {},
       [&](auto &) {
         EXPECT_EQ(status("song"), "1");
         EXPECT_TRUE(hooked("isolate"));
       }},
      {"MPD_API_SET_PREV",
       aurora,
       {"repeat 1", "single 1", "play 2"},
       text("MPD_API_SET_PREV"),
       {},
       [&](auto &) {
         EXPECT_EQ(status("song"), "1");
         EXPECT_TRUE(hooked("isolate"));
       }},
      {"MPD_API_SET_MPDHOST",
       {},
       {},
       text("MPD_API_SET_MPDHOST,//nas/music,ann,pw"),
       {"nas_start"},
       [&](auto &) {
         // The text starts inside the script's path and runs to the last bracket, so it pins the
         // three fields as separate arguments in this order.
         EXPECT_TRUE(fake_has("/edit_fstab.sh][//nas/music][ann][pw]"));
       }},
      {"MPD_API_GET_OUTPUTS", {}, {}, text("MPD_API_GET_OUTPUTS"), {}, nullptr},
      {"MPD_API_TOGGLE_OUTPUT",
       {},
       {"enableoutput 1"},
       text("MPD_API_TOGGLE_OUTPUT,1,0"),
       {},
       [&](auto &) {
         std::string outputs = m.command({"outputs"});
         size_t one = outputs.find("outputid: 1\n");
         ASSERT_NE(one, std::string::npos);
         // Both searches must land on the same line: the first disabled output of the whole list
         // has to be output 1. This also fails if output 0 was switched off instead.
         EXPECT_EQ(outputs.find("outputenabled: 0\n"),
                   outputs.find("outputenabled: ", one))
             << outputs;
       }},
      {"MPD_API_TOGGLE_RANDOM",
       {},
       {"random 0"},
       text("MPD_API_TOGGLE_RANDOM,1"),
       {},
       [&](auto &) { EXPECT_EQ(status("random"), "1"); }},
      {"MPD_API_TOGGLE_CONSUME",
       {},
       {"consume 0"},
       text("MPD_API_TOGGLE_CONSUME,7"),
       {},
       [&](auto &) { EXPECT_EQ(status("consume"), "1"); }},
      {"MPD_API_TOGGLE_SINGLE",
       {},
       {"single 1"},
       text("MPD_API_TOGGLE_SINGLE,0"),
       {},
       [&](auto &) { EXPECT_EQ(status("single"), "0"); }},
      {"MPD_API_TOGGLE_CROSSFADE",
       {},
       {"crossfade 0"},
       text("MPD_API_TOGGLE_CROSSFADE,3"),
       {},
       [&](auto &) { EXPECT_EQ(status("xfade"), "3"); }},
      {"MPD_API_TOGGLE_REPEAT",
       {},
       {"repeat 0"},
       text("MPD_API_TOGGLE_REPEAT,1"),
       {},
       [&](auto &) { EXPECT_EQ(status("repeat"), "1"); }},
  };

  WsClient ws;
  ASSERT_TRUE(env.open(ws));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(m.set_queue(c.queue));
    // Undoes what the next and previous cases switch on. Random and consume are not reset: their
    // cases stand behind all those that play, and a playing case added after them would have to
    // reset both itself.
    std::vector<std::string> setup = {"stop", "repeat 0", "single 0"};
    // The case's own lines go last so that they win, as "repeat 1" does over the "repeat 0" above.
    setup.insert(setup.end(), c.setup.begin(), c.setup.end());
    m.command(setup);
    // Without this, an "isolate" recorded for an earlier case would satisfy the check of a later
    // one.
    env.events.clear();
    std::string sent = c.text();
    auto replies = send_and_settle(ws, sent);
    std::vector<std::string> types;
    for (auto &r : replies)
      types.push_back(type_of(r));
    ASSERT_EQ(types, c.replies) << sent << (replies.empty() ? "" : replies[0]);
    if (c.check) c.check(replies);
  }
}

// "MPD_API_GET_OUTPUTS" is answered through the push to the asking page:
// the output names, and nothing on the other pages.
TEST_F(CommandEffects, GetOutputsAnswersTheAskingPageOnly) {
  WsClient asking, other;
  ASSERT_TRUE(env_->open(asking));
  ASSERT_TRUE(env_->open(other));
  // Sent without send_and_settle, which would drop the awaited "outputnames" message as a push.
  ASSERT_TRUE(asking.send("MPD_API_GET_OUTPUTS"));
  auto names = asking.receive_containing("\"type\":\"outputnames\"", 3000);
  ASSERT_TRUE(names.has_value());
  EXPECT_NE(names->find("\"0\":\"Null A\""), std::string::npos) << *names;
  // The output's name holds a quote and a backslash, and both must arrive escaped for JSON.
  EXPECT_NE(names->find("\"1\":\"Null \\\"B\\\\ out\""), std::string::npos)
      << *names;
  for (auto &msg : other.collect(1500))
    EXPECT_EQ(msg.find("outputnames"), std::string::npos);
}

// What MPD sends on `fd` until the text ends with `end`; what came by then
// when nothing more comes within `ms`.
std::string read_mpd_until(int fd, const std::string &end, int ms) {
  std::string got;
  // One deadline for all reads together, so data that trickles in cannot stretch the wait.
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The size is tested first: with less text than `end`, the subtraction would wrap around and
  // compare would throw.
  while (got.size() < end.size() ||
         got.compare(got.size() - end.size(), end.size(), end) != 0) {
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                   deadline - std::chrono::steady_clock::now())
                   .count();
    struct pollfd p = {fd, POLLIN, 0};
    // Ends the wait on a timeout and on a poll error alike; the caller sees either only as text
    // without the expected end.
    if (left <= 0 || poll(&p, 1, left) <= 0) break;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    // 0 means that MPD closed the connection, a negative value that the read failed.
    if (n <= 0) break;
    got.append(buf, (size_t)n);
  }
  return got;
}

// The rescan is started: MPD reports an update to a client that was
// connected before the command. MPD keeps the changes that a client has
// not waited for yet and reports them at its next idle command, so the
// order of the two clients' requests does not matter.
TEST_F(CommandEffects, UpdateDbStartsARescan) {
  int fd = connect_loopback_port(env_->mpd_server.port());
  ASSERT_GE(fd, 0);
  // Takes the greeting line off the socket, so that the later read holds only the answer to idle.
  EXPECT_EQ(read_mpd_until(fd, "\n", 10000).rfind("OK MPD ", 0), 0u);
  WsClient ws;
  ASSERT_TRUE(env_->open(ws));
  EXPECT_TRUE(send_and_settle(ws, "MPD_API_UPDATE_DB").empty());
  // 12 is the length of the line with its line feed; a shorter write would leave MPD waiting for
  // the rest.
  ASSERT_EQ(write(fd, "idle update\n", 12), 12);
  std::string idle = read_mpd_until(fd, "OK\n", 10000);
  close(fd);
  EXPECT_NE(idle.find("changed: update"), std::string::npos) << idle;
}

} // namespace
