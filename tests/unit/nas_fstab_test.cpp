// The NAS entry of the fstab: what the start-up read extracts from sample
// files (and echoes), the "mpdhost" reply, and how a share alone is stored.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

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
    std::string echoed = share + user; // share and user pieces as read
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
       std::string(73, 's') + " ", "u", " p ", share200 + " u"},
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
