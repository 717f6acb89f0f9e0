// The NAS entry of the fstab: what the start-up read extracts from sample
// files (and echoes), the same fields as the shell pipelines that read it
// before for every ordinary entry, the "mpdhost" reply, and how a share
// alone is stored.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <iterator>
#include <string>
#include <vector>

#include "nas.h"
#include "state.h"
#include "test_files.h"

namespace {

class NasFstab : public ::testing::Test {
protected:
  void SetUp() override {
    // A blank, a quote and a dollar sign in the directory: the path must
    // reach sed as one word.
    dir_ = make_test_dir("kelp nas 'x$HOME");
    ASSERT_FALSE(dir_.empty());
    memset(mpd.nas_share, 'S', sizeof mpd.nas_share);
    memset(mpd.nas_user, 'U', sizeof mpd.nas_user);
    memset(mpd.nas_password, 'P', sizeof mpd.nas_password);
  }
  void TearDown() override { remove_test_dir(dir_); }
  // Reads `fstab` and returns what went to standard output.
  std::string read(const std::string &fstab) {
    write_test_file(dir_ + "/fstab", fstab);
    testing::internal::CaptureStdout();
    EXPECT_EQ(nas_read_fstab_file((dir_ + "/fstab").c_str()), 0);
    return testing::internal::GetCapturedStdout();
  }
  std::string dir_;
};

TEST_F(NasFstab, ExtractsShareUserAndPassword) {
  std::string share200(200, 's');
  struct Case {
    const char *what;
    std::string fstab, share, user, password;
    // Share and user pieces as read, and a line end behind them.
    std::string echoed = share + user + (share + user == "" ? "" : "\n");
  } cases[] = {
      {"expected shape, blanks and tabs re-joined",
       "proc /proc proc defaults 0 0\n# NAS Setting\n"
       "//nas/music   /mnt/nas\tcifs  "
       "ro,vers=3.0,username=bob,password=s3cret\n"
       "/dev/sda1 /data ext4 defaults 0 2\n",
       "//nas/music ", "bob", " s3cret "},
      {"options after the password spoil user and password",
       "# NAS Setting\n//nas/m /mnt cifs "
       "username=bob,password=pw,vers=3.0,ro\n",
       "//nas/m ", "bobpasswordpwvers3.0", " pw vers 3.0 ro "},
      {"no marker", "//nas/m /mnt cifs username=bob,password=pw\n", "", "", ""},
      {"marker on the last line",
       "//nas/m /mnt cifs username=bob,password=pw\n# NAS Setting\n", "", "",
       ""},
      {"a single word after the marker", "# NAS Setting\n//nas/m\n", "", "",
       ""},
      {"file name patterns read as written",
       "# NAS Setting\n/*/* /mnt cifs username=a*,password=[p]?\n", "/*/* ",
       "a*", " [p]? "},
      // Pieces of 127: the last one is what stays.
      {"share longer than the field",
       "# NAS Setting\n" + share200 + " /mnt cifs username=u,password=p\n",
       std::string(73, 's') + " ", "u", " p ", share200 + " u\n"},
  };
  for (const auto &c : cases) {
    std::string out = read(c.fstab);
    EXPECT_EQ(mpd.nas_share, c.share) << c.what;
    EXPECT_EQ(mpd.nas_user, c.user) << c.what;
    EXPECT_EQ(mpd.nas_password, c.password) << c.what;
    // Share and user are echoed as read; the password never is.
    EXPECT_EQ(out, c.echoed) << c.what;
    if (!c.password.empty()) {
      EXPECT_EQ(out.find(c.password), std::string::npos) << c.what;
    }
  }
}

// The three shell pipelines that read the entry before kelp read it
// itself ("set -f" keeps file name patterns as written). Each gives the
// output that one field was read from.
std::string pipeline_output(const std::string &pipe, const std::string &fstab) {
  std::string line = "set -f;echo $(/bin/sed -n '/# NAS Setting/{n;p}' '" +
                     fstab + "')|" + pipe;
  return run_program({"/bin/sh", "-c", line}, 10000);
}

// What the pipeline's reader kept: the last piece of `room` bytes.
std::string last_piece(const std::string &out, size_t room) {
  return out.empty() ? out : out.substr((out.size() - 1) / room * room);
}

// Every ordinary entry gives the same fields as the pipelines did.
TEST_F(NasFstab, SameFieldsAsTheShellPipelines) {
  const std::string entry = "//nas/music /mnt/nas cifs ";
  const char *fstabs[] = {
      "# NAS Setting\n//nas/music /mnt/nas cifs username=bob,password=pw\n",
      "# NAS Setting\n  //nas/m\t\t/mnt  cifs \t ro,username=b,password=p  \n",
      "# NAS Setting\n//n/m /mnt cifs username=bob,password=pw,vers=3.0,ro\n",
      "# NAS Setting\n//n/m /mnt cifs password=pw,username=bob,x\n",
      "# NAS Setting\n//n/m /mnt cifs username= bob,username=ann,password=p\n",
      "# NAS Setting\n//n/m /mnt cifs username=,password=p\n",
      "# NAS Setting\n//n/m /mnt cifs username=,,password=p\n",
      "# NAS Setting\n//n/m /mnt cifs username=password=x,password=y\n",
      "# NAS Setting\n//n/m /mnt cifs username=u,password=\n",
      "# NAS Setting\n//n/m /mnt cifs username=u,password=a=b,c\n",
      "# NAS Setting\n//n/m /mnt cifs username=u\n",
      "# NAS Setting\n//n/m /mnt cifs username=bob,password=pw", // no LF
      "# NAS Setting\r\n//n/m /mnt cifs username=bob,password=pw\r\n",
      "#NAS Setting\n//n/m /mnt cifs username=bob,password=pw\n",
      "x # NAS Setting y\n//n/m /mnt cifs username=bob,password=pw\n",
      "# NAS Setting\n# NAS Setting\n//n/m /mnt cifs username=b,password=p\n",
      "# NAS Setting\n//a /m cifs username=a,password=1\n# NAS Setting\n"
      "//b /m cifs username=b,password=2\n",
      "# NAS Setting\n\n//n/m /mnt cifs username=bob,password=pw\n",
      "# NAS Setting\n/*/[a]? /mnt cifs username=a*,password=?\n",
      "# NAS Setting\n//n/m /mnt cifs username=u,password='x y' \"q\" $HOME\n",
      "# NAS Setting\n//nas/ünïcode /mnt cifs username=zoë,password=pässwörd\n",
      "# NAS Setting\n",
      "",
  };
  std::vector<std::string> cases(std::begin(fstabs), std::end(fstabs));
  cases.push_back("# NAS Setting\n" + std::string(300, 's') + " /m cifs " +
                  "username=" + std::string(100, 'u') +
                  ",password=" + std::string(150, 'p') + "\n");
  cases.push_back("# NAS Setting\n" + entry + "username=u,password=" +
                  std::string(62, 'p') + "\n"); // 64 with its blanks
  // A plain name, for the pipelines' single quotes.
  std::string plain = make_test_dir("kelp-nas-pipelines");
  std::string file = plain + "/fstab";
  for (const std::string &fstab : cases) {
    write_test_file(file, fstab);
    std::string share = pipeline_output("grep -oP '^[^ ]* '|tr -d '\\n'", file);
    std::string user = pipeline_output(
        "grep -oP 'username=[^ ].*,'|grep -oP '=.*'|tr -d ',=\\n'", file);
    std::string password = pipeline_output(
        "grep -oP 'password=.*$'|grep -oP '=.*'|tr ',=\\n' ' '", file);
    testing::internal::CaptureStdout();
    EXPECT_EQ(nas_read_fstab_file(file.c_str()), 0);
    std::string echoed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(mpd.nas_share, last_piece(share, 127)) << fstab;
    EXPECT_EQ(mpd.nas_user, last_piece(user, 63)) << fstab;
    EXPECT_EQ(mpd.nas_password, last_piece(password, 63)) << fstab;
    // The echo ends its line when there is one.
    std::string line = share + user;
    if (!line.empty()) line += "\n";
    EXPECT_EQ(echoed, line) << fstab;
  }
  remove_test_dir(plain);
}

// Where the shell changed the text, the entry is now taken as written: the
// shell's echo turned "\t" into a tab and stopped at "\c", and took a first
// word "-n" for its option.
TEST_F(NasFstab, BackslashesAndALeadingDashNAreKeptAsWritten) {
  struct Case {
    std::string fstab, share, user, password;
  } cases[] = {
      {"# NAS Setting\n//n/m /mnt cifs username=a\\tb,password=p\\tq\\c\n",
       "//n/m ", "a\\tb", " p\\tq\\c "},
      {"# NAS Setting\n-n //n/m cifs username=u,password=p\n", "-n ", "u",
       " p "},
  };
  for (const Case &c : cases) {
    read(c.fstab);
    EXPECT_EQ(mpd.nas_share, c.share) << c.fstab;
    EXPECT_EQ(mpd.nas_user, c.user) << c.fstab;
    EXPECT_EQ(mpd.nas_password, c.password) << c.fstab;
  }
}

TEST_F(NasFstab, MissingFileLeavesTheFieldsEmpty) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(nas_read_fstab_file((dir_ + "/absent").c_str()), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_STREQ(mpd.nas_share, "");
  EXPECT_STREQ(mpd.nas_user, "");
  EXPECT_STREQ(mpd.nas_password, "");
}

TEST(NasReply, EscapesShareAndUserAndNeverShowsThePassword) {
  strcpy(mpd.nas_share, "//nas/a\"b\\c ");
  strcpy(mpd.nas_user, "u\tv");
  strcpy(mpd.nas_password, "topsecret");
  char out[OUT_BUF_SIZE];
  int len = nas_put_settings(out);
  EXPECT_EQ(std::string(out, (size_t)len),
            "{\"type\":\"mpdhost\", \"data\":{ \"nas\":\"//nas/a\\\"b\\\\c \", "
            "\"nasuser\":\"u\\tv\", \"naspw\":\"\"  }}");
}

// Without a user the share is stored, cut to its field, and nothing else
// changes or starts (no reply).
TEST(NasSet, ShareAloneIsStoredCutAndStartsNothing) {
  strcpy(mpd.nas_user, "olduser");
  strcpy(mpd.nas_password, "oldpw");
  std::string share(200, 'x');
  EXPECT_FALSE(nas_store_settings(share.c_str(), nullptr, nullptr));
  EXPECT_EQ(std::string(mpd.nas_share), share.substr(0, 127));
  EXPECT_STREQ(mpd.nas_user, "olduser");
  EXPECT_STREQ(mpd.nas_password, "oldpw");
}

} // namespace
