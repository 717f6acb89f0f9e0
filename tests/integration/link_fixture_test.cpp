// The test MPD itself: the generated library, the outputs, restart on the
// same port, a hard kill, and the password mode. Every other test relies
// on these.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "mpd_fixture.h"

namespace {

int count_lines_starting(const std::string &text, const std::string &prefix) {
  int n = 0;
  size_t at = 0;
  while (at < text.size()) {
    if (text.compare(at, prefix.size(), prefix) == 0) ++n;
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return n;
}

TEST(MpdFixture, LibraryOutputsAndQueue) {
  MpdFixture mpd;
  ASSERT_TRUE(mpd.start()) << mpd.log();

  EXPECT_EQ(count_lines_starting(mpd.command({"lsinfo \"many\""}), "file: "),
            1200);
  EXPECT_EQ(
      count_lines_starting(mpd.command({"lsinfo \"exact500\""}), "file: "),
      500);
  std::string only_dirs = mpd.command({"lsinfo \"only_dirs\""});
  EXPECT_EQ(count_lines_starting(only_dirs, "directory: "), 3);
  EXPECT_EQ(count_lines_starting(only_dirs, "file: "), 0);
  EXPECT_EQ(count_lines_starting(mpd.command({"listplaylists"}), "playlist: "),
            2);

  // Tags as the listings will see them. MPD turns control characters in
  // tags into blanks, so the tab arrives as a space.
  std::string quote = mpd.command({"lsinfo \"odd/quote.flac\""});
  EXPECT_NE(quote.find("Title: Say \"hi\" \\ now then\n"), std::string::npos)
      << quote;
  std::string cafe = mpd.command({"lsinfo \"odd/Caf\xc3\xa9 \xc3\x9cn\xc3\xaf"
                                  "code.flac\""});
  EXPECT_NE(cafe.find("Artist: Bj\xc3\xb6rk \xc3\x85ngstr\xc3\xb6m\n"),
            std::string::npos);
  std::string notitle = mpd.command({"lsinfo \"odd/no title.flac\""});
  EXPECT_EQ(notitle.find("Title:"), std::string::npos);
  std::string longone = mpd.command({"lsinfo \"odd/long album 1.flac\""});
  EXPECT_NE(longone.find("Album: " + mpd_fixture_long_album() + "\n"),
            std::string::npos);
  EXPECT_NE(
      mpd.command({"lsinfo \"a+b c/x+y z.flac\""}).find("Title: Plus Space"),
      std::string::npos);

  EXPECT_EQ(mpd.mpc({"outputs"}),
            "Output 1 (Null A) is enabled\n"
            "Output 2 (" MPD_FIXTURE_OUTPUT1_NAME ") is enabled\n");

  ASSERT_TRUE(mpd.set_queue({"albums/Aurora", "albums/Basalt"}));
  EXPECT_EQ(mpd.status_field("playlistlength"), "5");
  EXPECT_EQ(mpd.status_field("volume"), "100");
  EXPECT_FALSE(mpd.set_queue({"no/such/file.flac"}));
}

TEST(MpdFixture, RestartKeepsPortAndKillRefuses) {
  MpdFixture mpd;
  ASSERT_TRUE(mpd.start()) << mpd.log();
  int port = mpd.port();
  ASSERT_TRUE(mpd.set_queue({"albums/Aurora"}));

  mpd.kill();
  EXPECT_FALSE(mpd.running());
  EXPECT_EQ(mpd.command({"status"}), ""); // connection refused

  ASSERT_TRUE(mpd.restart()) << mpd.log();
  EXPECT_EQ(mpd.port(), port);
  EXPECT_EQ(mpd.status_field("playlistlength"), "0");
  EXPECT_EQ(count_lines_starting(mpd.command({"lsinfo \"many\""}), "file: "),
            1200);

  mpd.stop();
  EXPECT_FALSE(mpd.running());
  EXPECT_EQ(mpd.command({"status"}), "");
  ASSERT_TRUE(mpd.restart());
  EXPECT_EQ(mpd.port(), port);
}

// One "status" on a fresh connection without a password: MPD's answer.
std::string anonymous_status(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  struct timeval tv = {3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) ==
          0 &&
      write(fd, "status\n", 7) == 7) {
    char buf[512];
    ssize_t n;
    while (got.find("ACK") == std::string::npos &&
           got.find("\nOK\n") == std::string::npos &&
           (n = read(fd, buf, sizeof buf)) > 0)
      got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return got;
}

TEST(MpdFixture, PasswordAndNoMixer) {
  MpdFixture mpd;
  ASSERT_TRUE(
      mpd.start({.password = "se\"cr\\et", .big = false, .no_mixer = true}))
      << mpd.log();
  // With the password (the fixture's helpers send it) everything works;
  // without a mixer MPD leaves the volume out of its status ...
  EXPECT_EQ(mpd.status_field("volume"), "");
  EXPECT_EQ(mpd.status_field("state"), "stop");
  int status = -1;
  mpd.mpc({"status"}, &status);
  EXPECT_EQ(status, 0);
  // ... without it MPD refuses even to read.
  EXPECT_NE(anonymous_status(mpd.port())
                .find("ACK [4@0] {status} you don't have permission"),
            std::string::npos);
}

TEST(MpdFixture, BigLibrary) {
  MpdFixture mpd;
  ASSERT_TRUE(mpd.start({.password = "", .big = true})) << mpd.log();
  std::string big = mpd.command({"lsinfo \"big\""});
  EXPECT_EQ(count_lines_starting(big, "file: "), 520);
  // 500 of these titles alone are larger than one 102400-byte message.
  EXPECT_GT(big.size(), 520u * 300u);
}

} // namespace
