// Starting the appliance's programs: the parameter words of a plug-in, shell
// words for fixed paths, and the spawn-and-collect of a child's output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "kelp_process.h"

namespace {

std::vector<std::string> words_of(const std::string &text) {
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  char *words[16];
  int n = split_words(buf.data(), words, 16);
  return std::vector<std::string>(words, words + n);
}

TEST(SplitWords, QuotesBlanksAndTabs) {
  struct Case {
    const char *text;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {"  \t ", {}},
      {"a b\tc", {"a", "b", "c"}},
      {"  lead   trail  ", {"lead", "trail"}},
      // What the page builds: text inputs quoted, a radio value bare.
      {"\"two words\" b", {"two words", "b"}},
      {"\"a  b\" \"c\td\"", {"a  b", "c\td"}},
      {"\"\" \"x\"", {"", "x"}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"open ended  text", {"open ended  text"}},
      {"it's a\\ b $x;`y`", {"it's", "a\\", "b", "$x;`y`"}},
  };
  for (const auto &c : cases) EXPECT_EQ(words_of(c.text), c.words) << c.text;
}

TEST(SplitWords, StoresNoMoreThanMax) {
  char text[] = "a b c d";
  char *words[2];
  EXPECT_EQ(split_words(text, words, 2), 2);
  EXPECT_STREQ(words[1], "b");
}

// What /bin/sh makes of the word.
std::string through_shell(const char *word) {
  char quoted[256];
  EXPECT_TRUE(shell_word(quoted, sizeof quoted, word));
  std::string line = std::string("printf %s ") + quoted;
  FILE *p = popen(line.c_str(), "r");
  std::string got;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) got.append(buf, n);
  pclose(p);
  return got;
}

TEST(ShellWord, PlainPathsStayAndEverythingElseIsLiteral) {
  char out[64];
  ASSERT_TRUE(shell_word(out, sizeof out, "/etc/fstab"));
  EXPECT_STREQ(out, "/etc/fstab");
  for (const char *word : {"/tmp/a b/fstab", "it's", "$(echo x)`id`;&|<>*?~#", ""})
    EXPECT_EQ(through_shell(word), word);
  EXPECT_FALSE(shell_word(out, 5, "/etc/fstab"));
  EXPECT_STREQ(out, "");
}

class ChildRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelp-child-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A child that blocks on a full pipe would hang the test: end it.
    alarm(30);
  }
  void TearDown() override {
    alarm(0);
    std::string rm = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(rm.c_str()), 0);
  }
  std::string script(const std::string &body) {
    std::string path = dir_ + "/s.sh";
    write_test_file(path, "#!/bin/sh\n" + body, 0755);
    return path;
  }
  int run(const std::string &path, int drop, std::string *text,
          const char *arg = nullptr) {
    const char *argv[] = {path.c_str(), arg, nullptr};
    char buf[4096];
    struct child_output out = {buf, sizeof buf, 0, drop};
    int status = child_run(argv, false, &out);
    EXPECT_EQ(out.len, (int)strlen(buf));
    *text = std::string(buf, (size_t)out.len);
    return status;
  }
  std::string dir_;
};

TEST_F(ChildRun, CollectsOutputArgumentsAndStatus) {
  std::string text;
  int status = run(script("printf '%s|' \"$#\" \"$1\"; printf 'x\\r\\ny\\n'; exit 3\n"), -1,
                   &text, "a \"b\" $c");
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(text, "1|a \"b\" $c|x\r\ny\n");
  // The hook's form: line feeds dropped, carriage returns kept.
  EXPECT_EQ(run(script("printf 'a\\r\\nb\\r\\n\\n'\n"), '\n', &text), 0);
  EXPECT_EQ(text, "a\rb\r");
}

// Far more than a pipe holds: the first 4095 bytes are kept and the script
// still writes the rest and runs to its end.
TEST_F(ChildRun, KeepsTheFirst4095BytesAndDrainsTheRest) {
  std::string done = dir_ + "/done";
  std::string text;
  int status = run(script("printf 'x\\n%.0s' $(seq 4000)\n"
                          "head -c 300000 /dev/zero | tr '\\0' y &&\n"
                          "  touch '" + done + "'\n"),
                   '\n', &text);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(text, std::string(4000, 'x') + std::string(95, 'y'));
  EXPECT_EQ(access(done.c_str(), F_OK), 0);
}

TEST_F(ChildRun, ProgramThatCannotStartGivesMinusOne) {
  std::string text = "untouched";
  EXPECT_EQ(run(dir_ + "/missing.sh", -1, &text), -1);
  EXPECT_EQ(text, "");
  std::string plain = dir_ + "/not-executable.sh";
  write_test_file(plain, "#!/bin/sh\necho hi\n", 0644);
  EXPECT_EQ(run(plain, -1, &text), -1);
  EXPECT_EQ(text, "");
}

TEST_F(ChildRun, SearchesPathOnlyWhenAsked) {
  const char *argv[] = {"sh", "-c", "exit 4", nullptr};
  int status = child_run(argv, true, nullptr);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status;
  std::string old_cwd = get_current_dir_name();
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  EXPECT_EQ(child_run(argv, false, nullptr), -1);
  ASSERT_EQ(chdir(old_cwd.c_str()), 0);
}

// The child gets standard input, output and error only, and the default
// action for SIGPIPE even when the server ignores it.
TEST_F(ChildRun, ChildInheritsNoDescriptorsAndNoIgnoredSignals) {
  int leaked = open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  struct sigaction old_pipe;
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  const char *argv[] = {"/bin/sh", "-c",
                        "ls /proc/$$/fd | tr '\\n' ' '; grep SigIgn /proc/$$/status",
                        nullptr};
  char buf[4096];
  struct child_output out = {buf, sizeof buf, 0, -1};
  child_run(argv, false, &out);
  std::string text(buf, (size_t)out.len);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  close(leaked);
  EXPECT_EQ(text.substr(0, text.find("SigIgn")), "0 1 2 ");
  // SIGPIPE is signal 13: bit 0x1000 of the mask.
  unsigned long ignored = strtoul(text.substr(text.find(':') + 1).c_str(), nullptr, 16);
  EXPECT_EQ(ignored & 0x1000UL, 0UL) << text;
}

} // namespace
