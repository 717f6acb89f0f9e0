// The device commands through the real binary with a real MPD online:
// reboot, power off, the in-place update and the dashboard with their exact
// command lines and replies, plug-in runs with recording run scripts, the
// gate while the link is down, and the MPD password.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "device_fakes.h"
#include "kelp_process.h"
#include "listings_json.h"
#include "mpd_fixture.h"
#include "suite_env.h"
#include "ws_client.h"

namespace {

using Replies = std::vector<std::string>;

const std::string kSuccess = "{\"type\":\"plugin\", \"data\": \"success\"}";
const std::string kError = "{\"type\":\"plugin\", \"data\": \"error\"}";

class Device : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    mpd_ = new MpdFixture;
    ASSERT_TRUE(mpd_->start()) << mpd_->log();
    world_ = new DeviceWorld;
    ASSERT_TRUE(world_->start(mpd_address_args(*mpd_))) << world_->kelp.err();
    ASSERT_TRUE(world_->kelp.wait_for_output("MPD connected.\n", 5000))
        << world_->kelp.err();
  }
  static void TearDownTestSuite() { end_suite(world_, mpd_); }
  void SetUp() override {
    world_->set_systemd_run(0);
    ASSERT_TRUE(page_.connect(world_->kelp.port()));
  }

  // The plug-in's "buf" text, parsed from the reply.
  static std::string plugin_buf(const Replies &r) {
    if (r.size() != 1) return "<" + std::to_string(r.size()) + " replies>";
    auto json = parse_json(r[0]);
    if (!json) return "<not JSON: " + r[0] + ">";
    EXPECT_EQ(json->str("type"), "plugin");
    EXPECT_EQ(json->str("data"), "stdout");
    return json->str("buf");
  }
  static int syncs() { return (int)world_->kelp.fake_calls("sync").size(); }

  static MpdFixture *mpd_;
  static DeviceWorld *world_;
  WsClient page_;
};
MpdFixture *Device::mpd_ = nullptr;
DeviceWorld *Device::world_ = nullptr;

TEST_F(Device, ChoresRunTheirCommandLines) {
  EXPECT_EQ(replies_to(page_, "SYSTEM_REBOOT"), Replies{});
  EXPECT_EQ(replies_to(page_, "SYSTEM_POWEROFF"), Replies{});
  EXPECT_EQ(replies_to(page_, "INPLACE_UPDATE"),
            Replies{"{\"type\":\"update_start\", \"data\": \"0\"}"});
  // The shell's wait status of a failed start goes to the page.
  world_->set_systemd_run(3);
  EXPECT_EQ(replies_to(page_, "INPLACE_UPDATE"),
            Replies{"{\"type\":\"update_start\", \"data\": \"768\"}"});
  std::string update =
      "[" + world_->sysroot() + "/home/pi/misc/inplace_update.sh]";
  EXPECT_EQ(
      world_->systemd_run_calls(),
      (std::vector<std::string>{"[reboot]", "[poweroff]", update, update}));
}

TEST_F(Device, DashboardReplyComesAfterTheScript) {
  EXPECT_EQ(replies_to(page_, "MPD_API_GET_DASHBOARD"),
            Replies{"{\"type\":\"dashboard\"}"});
  auto calls = world_->events.calls_but_stop();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "[dashboard]");
}

TEST_F(Device, PluginArgumentsAndLogLine) {
  world_->add_recording_plugin("rec");
  std::string script = world_->plugins() + "/rec/run.sh";
  int before = syncs();
  struct Case {
    std::string command, args, log;
  } cases[] = {
      {"ACTIVATE_PLUGIN,/home/pi/plugins/rec", "", script},
      {"ACTIVATE_PLUGIN,/home/pi/plugins/rec,\"two words\" b", "[two words][b]",
       script + " \"two words\" b"},
      // A comma ends the parameter text.
      {"ACTIVATE_PLUGIN,/home/pi/plugins/rec,\"a  b\" c,d e", "[a  b][c]",
       script + " \"a  b\" c"},
      {"ACTIVATE_PLUGIN,/home/pi/plugins/rec,\"\" x \"open $(id) `id`",
       "[][x][open $(id) `id`]", script + " \"\" x \"open $(id) `id`"},
      // The plug-in directory as the appliance itself names it.
      {"ACTIVATE_PLUGIN," + world_->plugins() + "/rec,y", "[y]", script + " y"},
  };
  std::vector<std::string> expected_calls;
  for (const auto &c : cases) {
    EXPECT_EQ(replies_to(page_, c.command), Replies{kSuccess}) << c.command;
    expected_calls.push_back(c.args);
    EXPECT_TRUE(
        world_->kelp.wait_for_output("plugin command: " + c.log + "\n", 1000))
        << c.command << "\n"
        << world_->kelp.err();
  }
  EXPECT_EQ(world_->plugin_calls("rec"), expected_calls);
  EXPECT_EQ(syncs(), before + 5);
}

TEST_F(Device, PluginOutputAndStatusMakeTheReply) {
  world_->add_plugin(
      "talk", "printf '<p class=\"x\">a\\\\b</p>\\n\\ttab\\r\\nend'\nexit 1\n");
  EXPECT_EQ(
      plugin_buf(replies_to(page_, "ACTIVATE_PLUGIN,/home/pi/plugins/talk")),
      "<p class=\"x\">a\\b</p>\n\ttab\r\nend");
  world_->add_plugin("silent", "exit 0\n");
  EXPECT_EQ(replies_to(page_, "ACTIVATE_PLUGIN,/home/pi/plugins/silent"),
            Replies{kSuccess});
  world_->add_plugin("fails", "exit 1\n");
  EXPECT_EQ(replies_to(page_, "ACTIVATE_PLUGIN,/home/pi/plugins/fails"),
            Replies{kError});
  // A directory without a run script, a run script that is not executable.
  EXPECT_EQ(replies_to(page_, "ACTIVATE_PLUGIN,/home/pi/plugins/none"),
            Replies{kError});
  write_test_file(world_->plugins() + "/plain/run.sh", "#!/bin/sh\necho hi\n",
                  0644);
  EXPECT_EQ(replies_to(page_, "ACTIVATE_PLUGIN,/home/pi/plugins/plain"),
            Replies{kError});
}

// A colour code or any other control byte, and bytes that are not UTF-8,
// must not cost the page the message; a line feed in the parameters must
// not write a log line of its own.
TEST_F(Device, HostileBytesReachNeitherTheMessageNorTheLogRaw) {
  std::string controls, octal;
  for (int b = 1; b < 0x20; b++) {
    controls += (char)b;
    char esc[8];
    snprintf(esc, sizeof esc, "\\%03o", b);
    octal += esc;
  }
  world_->add_plugin("controls", "printf '" + octal + "\\377'\n");
  Replies r = replies_to(page_, "ACTIVATE_PLUGIN,/home/pi/plugins/controls");
  ASSERT_EQ(r.size(), 1u);
  for (unsigned char ch : r[0])
    ASSERT_GE(ch, 0x20) << "a raw control byte in the message";
  EXPECT_NE(r[0].find("\\u0001\\u0002"), std::string::npos) << r[0];
  EXPECT_NE(r[0].find("\\u001f\xef\xbf\xbd\""), std::string::npos) << r[0];
  EXPECT_EQ(plugin_buf(r), controls + "\xef\xbf\xbd");

  world_->add_recording_plugin("rec");
  std::string script = world_->plugins() + "/rec/run.sh";
  EXPECT_EQ(replies_to(page_, "ACTIVATE_PLUGIN,/home/pi/plugins/rec,a\n"
                              "plugin command: forged\r\x1b[2J"),
            Replies{kSuccess});
  EXPECT_TRUE(world_->kelp.wait_for_output(
      "plugin command: " + script + " a?plugin command: forged??[2J\n", 1000))
      << world_->kelp.err();
  EXPECT_EQ(world_->kelp.err().find("\nplugin command: forged"),
            std::string::npos);
}

// Far more than a pipe holds: the first 4095 bytes, and the script wrote
// all of it (its writer was not stopped by a closed pipe).
TEST_F(Device, LongPluginOutputIsCutAndTheScriptFinishes) {
  world_->add_plugin("long", "head -c 100000 /dev/zero | tr '\\0' 'q' &&\n"
                             "  touch \"$(dirname \"$0\")/finished\"\n");
  EXPECT_EQ(
      plugin_buf(replies_to(page_, "ACTIVATE_PLUGIN,/home/pi/plugins/long")),
      std::string(4095, 'q'));
  EXPECT_EQ(access((world_->plugins() + "/long/finished").c_str(), F_OK), 0);
}

// Only run scripts inside the plug-in area run; anything else is refused
// before it starts, and refused texts are not cut into something else.
TEST_F(Device, DirectoriesOutsideThePluginAreaAreRefused) {
  std::string outside = world_->kelp.dir() + "/outside";
  write_test_file(outside + "/run.sh",
                  "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n", 0755);
  world_->add_plugin("ok", "echo fine\n");
  std::string long_name(5000, 'n');
  int logged = world_->kelp.count_output("plugin command:");
  for (const std::string &dir : std::vector<std::string>{
           outside, "/home/pi/plugins/../../../outside",
           world_->plugins() + "/../../../../outside", "/home/pi/plugins/",
           "/home/pi/plugins/ok/..", "/home/pi/pluginsok",
           "/home/pi/plugins/" + long_name}) {
    EXPECT_EQ(replies_to(page_, "ACTIVATE_PLUGIN," + dir), Replies{kError})
        << dir;
  }
  EXPECT_EQ(
      replies_to(page_, "ACTIVATE_PLUGIN,/home/pi/plugins/ok," + long_name),
      Replies{kError});
  EXPECT_NE(access((outside + "/ran").c_str(), F_OK), 0);
  EXPECT_EQ(world_->kelp.count_output("plugin command:"), logged);
  // A name that merely contains dots is a plug-in like any other.
  world_->add_plugin("v1..2", "echo dots\n");
  EXPECT_EQ(
      plugin_buf(replies_to(page_, "ACTIVATE_PLUGIN,/home/pi/plugins/v1..2")),
      "dots\n");
}

// While the link is down, the device commands do nothing and say nothing.
TEST(DeviceLinkDown, DeviceCommandsAreDropped) {
  DeviceWorld world;
  world.add_recording_plugin("rec");
  ASSERT_TRUE(world.start(
      {"-h", "127.0.0.1", "-p", std::to_string(free_loopback_port())}))
      << world.kelp.err();
  WsClient page;
  ASSERT_TRUE(page.connect(world.kelp.port()));
  for (const char *command :
       {"SYSTEM_REBOOT", "SYSTEM_POWEROFF", "INPLACE_UPDATE",
        "MPD_API_GET_DASHBOARD", "ACTIVATE_PLUGIN,/home/pi/plugins/rec"})
    EXPECT_EQ(replies_to(page, command), Replies{}) << command;
  EXPECT_EQ(world.systemd_run_calls(), std::vector<std::string>{});
  EXPECT_EQ(world.events.calls_but_stop(), std::vector<std::string>{});
  EXPECT_EQ(world.plugin_calls("rec"), std::vector<std::string>{});
}

// The password is taken while the link is down, answers nothing, and the
// link comes up with it; it is never logged.
TEST(DevicePassword, SetWhileDownBringsTheLinkUp) {
  MpdFixture mpd;
  ASSERT_TRUE(mpd.start({.password = "mpd-secret"})) << mpd.log();
  DeviceWorld world;
  ASSERT_TRUE(world.start(mpd_address_args(mpd))) << world.kelp.err();
  WsClient page;
  ASSERT_TRUE(page.connect(world.kelp.port()));
  for (const auto &m : page.collect(2500))
    ASSERT_EQ(m.find("\"type\":\"state\""), std::string::npos)
        << "online without password";

  EXPECT_EQ(replies_to(page, "MPD_API_SET_MPDPASS,wrong"), Replies{});
  EXPECT_EQ(replies_to(page, "MPD_API_SET_MPDPASS,mpd-secret"), Replies{});
  EXPECT_TRUE(page.receive_containing("{\"type\":\"state\"", 6000))
      << world.kelp.err();
  std::string all = world.kelp.out() + world.kelp.err();
  EXPECT_EQ(all.find("mpd-secret"), std::string::npos);
}

} // namespace
