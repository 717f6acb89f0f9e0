// The NAS share settings through the real binary, with MPD unreachable (the
// commands must work then): the start-up read of the fstab, the "mpdhost"
// reply, and the fstab editor started under a recording systemd-run.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "device_fakes.h"
#include "kelp_process.h"
#include "ws_client.h"

namespace {

const char kFstab[] = "proc /proc proc defaults 0 0\n"
                      "# NAS Setting\n"
                      "//nas/music  /mnt/nas cifs "
                      "ro,vers=3.0,username=bob,password=fstabsecret\n";

std::vector<std::string> no_mpd() {
  return {"-h", "127.0.0.1", "-p", std::to_string(free_loopback_port())};
}

std::string mpdhost(const std::string &share, const std::string &user) {
  return "{\"type\":\"mpdhost\", \"data\":{ \"nas\":\"" + share +
         "\", \"nasuser\":\"" + user + "\", \"naspw\":\"\"  }}";
}

const std::string kNasStart =
    "{\"type\":\"nas_start\", \"data\": \"NAS setting start\"}";
const std::string kNasError =
    "{\"type\":\"error\", \"data\": \"NAS setting... failure :(\"}";

class Nas : public ::testing::Test {
protected:
  void SetUp() override {
    world_.write_fstab(kFstab);
    write_test_file(editor(),
                    "#!/bin/sh\n" + record_call_sh(editor_log()) + "\n", 0755);
    ASSERT_TRUE(world_.start(no_mpd())) << world_.kelp.err();
    ASSERT_TRUE(page_.connect(world_.kelp.port()));
  }
  void TearDown() override {
    std::string all = world_.kelp.out() + world_.kelp.err();
    for (const char *pw : {"fstabsecret", "pagesecret"})
      EXPECT_EQ(all.find(pw), std::string::npos) << pw << " logged";
  }
  static constexpr const char *kSystemdRunOptions =
      "[--quiet][--description=kelp NAS setting]"
      "[--property=StandardOutput=null][--property=StandardError=null][";
  std::string editor() const {
    return world_.sysroot() + "/home/pi/misc/edit_fstab.sh";
  }
  std::string get() {
    page_.send("MPD_API_GET_MPDHOST");
    return page_.receive_containing("\"mpdhost\"").value_or("<none>");
  }
  std::string editor_log() const { return world_.kelp.dir() + "/editor.log"; }
  std::vector<std::string> editor_calls() const {
    return recorded_calls(editor_log());
  }

  DeviceWorld world_;
  WsClient page_;
};

TEST_F(Nas, StartUpReadEchoesShareAndUserAndTheReplyHidesThePassword) {
  EXPECT_EQ(world_.kelp.out().rfind("//nas/music bob", 0), 0u)
      << world_.kelp.out();
  EXPECT_EQ(get(), mpdhost("//nas/music ", "bob"));
}

TEST_F(Nas, ShareAloneIsKeptAndStartsNothing) {
  EXPECT_EQ(replies_to(page_, "MPD_API_SET_MPDHOST,//other/share"),
            std::vector<std::string>{});
  EXPECT_EQ(world_.systemd_run_calls(), std::vector<std::string>{});
  EXPECT_EQ(get(), mpdhost("//other/share", "bob"));
}

// The editor gets share and user, and the password only when the page sent
// one; the log line shows everything but the password.
TEST_F(Nas, EditorGetsTheFieldsTheLogNeverThePassword) {
  world_.set_systemd_run(0, true);
  EXPECT_EQ(replies_to(page_, "MPD_API_SET_MPDHOST,//srv/a b,alice"),
            std::vector<std::string>{kNasStart});
  EXPECT_EQ(
      replies_to(page_,
                 "MPD_API_SET_MPDHOST,//srv/x,carol,pagesecret $`x` \"q\""),
      std::vector<std::string>{kNasStart});
  EXPECT_EQ(world_.systemd_run_calls(),
            (std::vector<std::string>{
                kSystemdRunOptions + editor() + "][//srv/a b][alice]",
                kSystemdRunOptions + editor() +
                    "][//srv/x][carol][pagesecret $`x` \"q\"]"}));
  EXPECT_EQ(editor_calls(), (std::vector<std::string>{
                                "[//srv/a b][alice]",
                                "[//srv/x][carol][pagesecret $`x` \"q\"]"}));
  std::string err = world_.kelp.err();
  EXPECT_NE(err.find("command : systemd-run " + editor() +
                     " \"//srv/a b\" \"alice\"\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("command : systemd-run " + editor() +
                     " \"//srv/x\" \"carol\"\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(get(), mpdhost("//srv/x", "carol"));
}

// The editor writes the fields into /etc/fstab line by line: a line feed
// in any of them drops the command whole, and no log line is forged.
TEST_F(Nas, ALineFeedInAFieldDropsTheCommand) {
  world_.set_systemd_run(0, true);
  for (const char *command :
       {"MPD_API_SET_MPDHOST,//srv/x\n//evil /mnt cifs,alice",
        "MPD_API_SET_MPDHOST,//srv/x,alice\ncommand : forged",
        "MPD_API_SET_MPDHOST,//srv/x,alice,pw\nmore"}) {
    EXPECT_EQ(replies_to(page_, command), std::vector<std::string>{})
        << command;
  }
  EXPECT_EQ(world_.systemd_run_calls(), std::vector<std::string>{});
  EXPECT_EQ(get(), mpdhost("//nas/music ", "bob"));
  EXPECT_EQ(world_.kelp.err().find("command :"), std::string::npos)
      << world_.kelp.err();
}

// The start-up echo is a line of its own.
TEST_F(Nas, StartUpEchoEndsItsLine) {
  std::string out = world_.kelp.out();
  EXPECT_EQ(out.rfind("//nas/music bob\n", 0), 0u) << out;
}

// Empty fields are skipped: with no user, the password takes its place.
TEST_F(Nas, EmptyUserFieldMakesThePasswordTheUser) {
  EXPECT_EQ(replies_to(page_, "MPD_API_SET_MPDHOST,//srv/s,,pw2"),
            std::vector<std::string>{kNasStart});
  EXPECT_EQ(world_.systemd_run_calls(),
            std::vector<std::string>{kSystemdRunOptions + editor() +
                                     "][//srv/s][pw2]"});
}

TEST_F(Nas, LongFieldsAreCutBeforeTheEditorSeesThem) {
  std::string share(200, 's'), user(100, 'u');
  EXPECT_EQ(replies_to(page_, "MPD_API_SET_MPDHOST," + share + "," + user),
            std::vector<std::string>{kNasStart});
  EXPECT_EQ(world_.systemd_run_calls(),
            std::vector<std::string>{kSystemdRunOptions + editor() + "][" +
                                     share.substr(0, 127) + "][" +
                                     user.substr(0, 63) + "]"});
}

TEST_F(Nas, FailingSystemdRunGivesTheErrorAndKeepsTheValues) {
  world_.set_systemd_run(1);
  EXPECT_EQ(replies_to(page_, "MPD_API_SET_MPDHOST,//srv/f,dave,pagesecret"),
            std::vector<std::string>{kNasError});
  EXPECT_EQ(get(), mpdhost("//srv/f", "dave"));
}

// Without any systemd-run to start, the page hears of a failure, not a start.
TEST(NasWithoutSystemdRun, NoProcessGivesTheError) {
  DeviceWorld world;
  ASSERT_TRUE(
      world.start(no_mpd(), {{"PATH", world.kelp.dir() + "/empty-path"}}))
      << world.kelp.err();
  WsClient page;
  ASSERT_TRUE(page.connect(world.kelp.port()));
  EXPECT_EQ(replies_to(page, "MPD_API_SET_MPDHOST,//srv/n,erin"),
            std::vector<std::string>{kNasError});
}

TEST(NasWithoutEntry, FieldsStayEmpty) {
  DeviceWorld world;
  world.write_fstab("proc /proc proc defaults 0 0\n//nas/x /mnt cifs "
                    "username=u,password=p\n");
  ASSERT_TRUE(world.start(no_mpd())) << world.kelp.err();
  WsClient page;
  ASSERT_TRUE(page.connect(world.kelp.port()));
  page.send("MPD_API_GET_MPDHOST");
  EXPECT_EQ(page.receive_containing("\"mpdhost\"").value_or("<none>"),
            mpdhost("", ""));
}

// Pattern characters in the entry are text, not file names to look up: a
// share of eight "/*" levels (which, expanded, walks the whole file system)
// is read as written and kelp listens as quickly as with any other share.
TEST(NasPatterns, ShareUserAndPasswordAreReadAsWritten) {
  DeviceWorld world;
  world.write_fstab("# NAS Setting\n/*/*/*/*/*/*/*/* /mnt/nas cifs "
                    "ro,username=u?[a-z]*,password=p*\n");
  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(world.start(no_mpd())) << world.kelp.err();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - before);
  EXPECT_LT(took.count(), emulated_ms(1000));
  WsClient page;
  ASSERT_TRUE(page.connect(world.kelp.port()));
  page.send("MPD_API_GET_MPDHOST");
  EXPECT_EQ(page.receive_containing("\"mpdhost\"").value_or("<none>"),
            mpdhost("/*/*/*/*/*/*/*/* ", "u?[a-z]*"));
}

} // namespace
