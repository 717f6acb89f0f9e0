/*
 * Helpers for scratch directories, small files, shell quoting and running a child process with a
 * time limit. Failures come back as return values: an empty string, false or a status of -1.
 */
#include "test_files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

std::string make_test_dir(const std::string &prefix) {
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base ? base : "/tmp") +
                     "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer that ends in a null
  // character.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return "";
  return std::string(buf.data());
}

void remove_test_dir(const std::string &dir) {
  if (dir.empty() || getenv("KELP_KEEP_TEST_DIRS") != nullptr) return;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

bool write_test_file(const std::string &path, const std::string &text,
                     int mode) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f << text;
  f.close();
  // chmod sets the exact mode whatever the umask, also on a file that already existed. The stream
  // is checked after close(), when buffered data has been written out.
  return chmod(path.c_str(), (mode_t)mode) == 0 && !f.fail();
}

std::string read_test_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// A single quote cannot be escaped inside single quotes, so the string is closed, an escaped quote
// added and the string reopened: it's becomes 'it'\''s'.
std::string sh_quote(const std::string &text) {
  std::string q = "'";
  for (char c : text) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

// Monotonic, so setting the system clock does not move a deadline.
static long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

std::string run_program(const std::vector<std::string> &argv, int timeout_ms,
                        int *status) {
  int out[2];
  // Both ends close on exec; the copy that dup2 makes as descriptor 1 stays open in the program.
  if (pipe2(out, O_CLOEXEC) != 0) {
    if (status) *status = -1;
    return "";
  }
  pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    std::vector<char *> args;
    for (const auto &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only if execvp fails. _exit skips the exit handlers and stdio buffers inherited from
    // the parent.
    _exit(127);
  }
  // While the parent held this end open, read() would never report end of file.
  close(out[1]);
  std::string text;
  long end = now_ms() + timeout_ms;
  bool timed_out = false;
  for (;;) {
    long left = end - now_ms();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    struct pollfd p = {out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  // Has to come before kill() and waitpid(), where a pid of -1 stands for many processes, not for
  // one child.
  if (child < 0) {
    if (status) *status = -1;
    return text;
  }
  if (timed_out) ::kill(child, SIGKILL);
  int st = 0;
  waitpid(child, &st, 0);
  // A program ended by a signal has no exit status and also gives -1.
  if (status) *status = timed_out ? -1 : (WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  return text;
}
