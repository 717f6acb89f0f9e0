// Starting the appliance's programs: the parameter words of a plug-in, shell
// words for fixed paths, the pipeline reader, and the spawn-and-collect of
// a child's output within its time limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "kelp_process.h"
#include "shell_programs.h"
#include "test_files.h"

namespace {

// A limit that no test child comes near.
const int kNoHurry = 20000;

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
  for (const auto &c : cases)
    EXPECT_EQ(words_of(c.text), c.words) << c.text;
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
  return run_program({"/bin/sh", "-c", std::string("printf %s ") + quoted},
                     10000);
}

TEST(ShellWord, PlainPathsStayAndEverythingElseIsLiteral) {
  char out[64];
  ASSERT_TRUE(shell_word(out, sizeof out, "/etc/fstab"));
  EXPECT_STREQ(out, "/etc/fstab");
  for (const char *word :
       {"/tmp/a b/fstab", "it's", "$(echo x)`id`;&|<>*?~#", ""})
    EXPECT_EQ(through_shell(word), word);
  EXPECT_FALSE(shell_word(out, 5, "/etc/fstab"));
  EXPECT_STREQ(out, "");
}

class ChildRun : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = make_test_dir("kelp-child");
    ASSERT_FALSE(dir_.empty());
    // A child that blocks on a full pipe would hang the test: end it.
    alarm(30);
  }
  void TearDown() override {
    alarm(0);
    remove_test_dir(dir_);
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
    int status = child_run(argv, false, &out, kNoHurry, nullptr);
    EXPECT_EQ(out.len, (int)strlen(buf));
    *text = std::string(buf, (size_t)out.len);
    return status;
  }
  std::string dir_;
};

TEST_F(ChildRun, CollectsOutputArgumentsAndStatus) {
  std::string text;
  int status =
      run(script("printf '%s|' \"$#\" \"$1\"; printf 'x\\r\\ny\\n'; exit 3\n"),
          -1, &text, "a \"b\" $c");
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
                          "  touch '" +
                          done + "'\n"),
                   '\n', &text);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(text, std::string(4000, 'x') + std::string(95, 'y'));
  EXPECT_EQ(access(done.c_str(), F_OK), 0);
}

// What child_run returns for a program that cannot start: -1. A user-mode
// emulator runs posix_spawn's child as a plain fork, so that the spawn
// cannot see the failed exec there and the child ends with status 127.
static int not_started() { return under_emulation() ? 127 << 8 : -1; }

TEST_F(ChildRun, ProgramThatCannotStartGivesMinusOne) {
  std::string text = "untouched";
  EXPECT_EQ(run(dir_ + "/missing.sh", -1, &text), not_started());
  EXPECT_EQ(text, "");
  std::string plain = dir_ + "/not-executable.sh";
  write_test_file(plain, "#!/bin/sh\necho hi\n", 0644);
  EXPECT_EQ(run(plain, -1, &text), not_started());
  EXPECT_EQ(text, "");
}

TEST_F(ChildRun, SearchesPathOnlyWhenAsked) {
  const char *argv[] = {"sh", "-c", "exit 4", nullptr};
  int status = child_run(argv, true, nullptr, kNoHurry, nullptr);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status;
  char *cwd = get_current_dir_name();
  ASSERT_NE(cwd, nullptr);
  std::string old_cwd = cwd;
  free(cwd);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  EXPECT_EQ(child_run(argv, false, nullptr, kNoHurry, nullptr), not_started());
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
  const char *argv[] = {
      "/bin/sh", "-c",
      // No pipeline: the shell would hold the pipe's ends while ls looks.
      "ls /proc/$$/fd; grep SigIgn /proc/$$/status", nullptr};
  char buf[4096];
  struct child_output out = {buf, sizeof buf, 0, -1};
  child_run(argv, false, &out, kNoHurry, nullptr);
  std::string text(buf, (size_t)out.len);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  close(leaked);
  EXPECT_EQ(text.substr(0, text.find("SigIgn")), "0\n1\n2\n");
  // SIGPIPE is signal 13: bit 0x1000 of the mask.
  unsigned long ignored =
      strtoul(text.substr(text.find(':') + 1).c_str(), nullptr, 16);
  EXPECT_EQ(ignored & 0x1000UL, 0UL) << text;
}

// True once `pid` has ended (gone, or a zombie waiting for its reaper).
bool has_ended(const std::string &pid) {
  std::string stat = read_test_file("/proc/" + pid + "/stat");
  if (stat.empty()) return true;
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.compare(paren + 1, 3, " Z ") == 0;
}

bool ends_soon(const std::string &pid) {
  for (int i = 0; i < 100 && !has_ended(pid); ++i)
    usleep(20000);
  return has_ended(pid);
}

double seconds_since(const struct timespec &start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)(now.tv_sec - start.tv_sec) +
         (now.tv_nsec - start.tv_nsec) / 1e9;
}

// A child that outlives its limit: its whole group is killed (a background
// job still holding the output included), one line names the command, the
// output printed so far is kept and the status is that of a killed child.
// The same with the output left to the server and with a child that closes
// its output early and runs on.
TEST_F(ChildRun, TimeOutKillsTheGroupAndKeepsTheOutput) {
  std::string pid_file = dir_ + "/job.pid";
  struct Case {
    const char *what;
    std::string body;
    bool collect;
    const char *printed;
  } cases[] = {
      {"job holds the output",
       "printf 'so far'\nsleep 60 &\necho $! > '" + pid_file + "'\nwait\n",
       true, "so far"},
      {"output not collected",
       "sleep 60 &\necho $! > '" + pid_file + "'\nwait\n", false, ""},
      {"output closed early",
       "printf 'x'\nexec >&-\nsleep 60 &\necho $! > '" + pid_file + "'\nwait\n",
       true, "x"},
  };
  for (const auto &c : cases) {
    remove(pid_file.c_str());
    std::string path = script(c.body);
    const char *argv[] = {path.c_str(), nullptr};
    char buf[64];
    struct child_output out = {buf, sizeof buf, 0, -1};
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    testing::internal::CaptureStderr();
    int status =
        child_run(argv, false, c.collect ? &out : nullptr, 300, "the job");
    std::string err = testing::internal::GetCapturedStderr();
    double took = seconds_since(start);
    EXPECT_GE(took, 0.29) << c.what;
    EXPECT_LT(took, emulated_ms(2000) / 1000.0) << c.what;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.what;
    EXPECT_EQ(err, "command timed out: the job\n") << c.what;
    if (c.collect) {
      EXPECT_EQ(std::string(buf, (size_t)out.len), c.printed) << c.what;
    }
    std::string job = read_test_file(pid_file);
    while (!job.empty() && job.back() == '\n')
      job.pop_back();
    ASSERT_FALSE(job.empty()) << c.what;
    EXPECT_TRUE(ends_soon(job)) << c.what << ": job " << job << " still runs";
  }
}

TEST_F(ChildRun, ChildWithinItsLimitIsNotTouched) {
  std::string text;
  testing::internal::CaptureStderr();
  const char *argv[] = {"/bin/sh", "-c", "sleep 0.2; printf done; exit 5",
                        nullptr};
  char buf[64];
  struct child_output out = {buf, sizeof buf, 0, -1};
  int status = child_run(argv, false, &out, 3000, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;
  EXPECT_STREQ(buf, "done");
}

// A fixed line through the shell: its status as system() gives it, and the
// time-out line names the line.
TEST(ShellRun, StatusAndTimeOut) {
  int status = shell_run("exit 7", 3000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
  testing::internal::CaptureStderr();
  status = shell_run("sleep 60", 200);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "command timed out: sleep 60\n");
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
}

// Pieces as long as the caller's field, whatever its size; the last stays.
TEST(ShellRead, LastPieceOfTheFieldsOwnSize) {
  char field[300];
  memset(field, 'F', sizeof field);
  ASSERT_EQ(shell_read("printf '%0250d' 0", field, sizeof field, false), 0);
  EXPECT_EQ(std::string(field), std::string(250, '0'));
  ASSERT_EQ(shell_read("printf '%0310d' 0; printf 'tail'", field, sizeof field,
                       false),
            0);
  EXPECT_EQ(std::string(field), std::string(11, '0') + "tail");
  ASSERT_EQ(shell_read("true", field, sizeof field, false), 0);
  EXPECT_STREQ(field, "");
}

} // namespace
