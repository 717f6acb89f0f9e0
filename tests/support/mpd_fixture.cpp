/*
 * Runs a private MPD through a sandbox script and talks to it over loopback TCP or with mpc.
 * start() stores the options and run_sandbox() turns them into script arguments, then takes the
 * port from the script's output and the pid from mpd.pid. The daemon is not a child of the test,
 * so its life is followed through signals and /proc rather than waitpid(). port_ and options_
 * outlive stop() and kill(), which lets restart() bring MPD back at the same address. Helpers at
 * the top also build song databases with an external tool.
 */
#include "mpd_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>

#include "test_files.h"

namespace {

const char *sandbox_script() { return KELP_SOURCE_DIR "/tools/mpd_sandbox.sh"; }

long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Alive and not a zombie: MPD is not our child (the sandbox script starts
// it and exits), so nobody here reaps it.
bool process_alive(pid_t pid) {
  // Signal 0 tests for existence without sending anything. The check for positive values matters
  // because kill() takes 0 and negative numbers as process groups.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state letter follows the program name in parentheses, which may itself contain a ')',
  // hence the search from the end. In "412 (mpd) Z 1" the last ')' is at 8 and the state at 10.
  size_t paren = line.rfind(')');
  // An unreadable or short line counts as alive, since the signal test has just succeeded.
  if (paren == std::string::npos || paren + 2 >= line.size()) return true;
  return line[paren + 2] != 'Z';
}

bool wait_gone(pid_t pid, int timeout_ms) {
  long end = now_ms() + timeout_ms;
  while (process_alive(pid)) {
    if (now_ms() > end) return false;
    usleep(10000);
  }
  return true;
}

// MPD protocol argument quoting.
std::string quoted(const std::string &text) {
  // The text a"b becomes "a\"b", with the outer quotes included.
  std::string q = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

int connect_loopback(int port, int timeout_ms) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bounds each later read and write on the socket, so that a silent MPD makes read() fail instead
  // of blocking for good.
  struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) !=
      0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads one answer: lines up to and including "OK" or "ACK ...". False on
// time-out or close.
bool read_answer(int fd, std::string &pending, std::string &answer,
                 long deadline) {
  for (;;) {
    size_t nl;
    // Whole lines are used up before more is read. Whatever follows the final line stays in
    // `pending`, so the caller must pass the same string for the next answer.
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl + 1);
      pending.erase(0, nl + 1);
      answer += line;
      // The greeting "OK MPD <version>" also ends an answer, so the same function can read it
      // after connecting.
      if (line == "OK\n" || line.rfind("ACK ", 0) == 0 ||
          line.rfind("OK MPD ", 0) == 0)
        return true;
    }
    // Checked between reads only; one that is already blocking ends by the socket's own time-out,
    // so the deadline can be overrun by that much.
    if (now_ms() > deadline) return false;
    char buf[8192];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
  }
}

} // namespace

std::string mpd_fixture_long_album() {
  // "Long Album " has 11 characters, so 4077 times 'x' brings the name to exactly 4088 bytes.
  return "Long Album " + std::string(4088 - 11, 'x');
}

namespace {

struct LargeDatabase {
  std::string dir, file;
  LargeDatabase() {
    dir = make_test_dir("kelp-db");
    std::string out = dir + "/large.db";
    int status = -1;
    run_program({KELP_MAKE_MPD_DB, "big", out}, 60000, &status);
    // `file` stays empty when the tool fails, which is how callers can tell.
    if (status == 0) file = out;
  }
  ~LargeDatabase() { remove_test_dir(dir); }
};

} // namespace

const std::string &mpd_fixture_large_database() {
  // Built on the first call and shared by later ones in this process; its directory is removed at
  // normal exit. A failed build is not tried again.
  static LargeDatabase db;
  return db.file;
}

bool mpd_fixture_write_database(const std::string &file,
                                const std::vector<std::string> &lines) {
  std::string list = file + ".songs";
  std::string text;
  for (const auto &l : lines)
    text += l + "\n";
  if (!write_test_file(list, text)) return false;
  int status = -1;
  // The shell is there for the redirection of standard input. The paths go in as $0, $1 and $2
  // instead of being pasted into the script, so spaces or quotes in them do no harm.
  run_program({"/bin/sh", "-c", "exec \"$0\" songs \"$1\" <\"$2\"",
               KELP_MAKE_MPD_DB, file, list},
              10000, &status);
  unlink(list.c_str());
  return status == 0;
}

MpdFixture::MpdFixture() { dir_ = make_test_dir("kelp-mpd"); }

MpdFixture::~MpdFixture() {
  stop();
  remove_test_dir(dir_);
}

bool MpdFixture::run_sandbox(const std::vector<std::string> &extra) {
  std::vector<std::string> argv = {"/bin/sh", sandbox_script(), "start", dir_};
  if (!options_.password.empty()) {
    argv.push_back("--password");
    argv.push_back(options_.password);
  }
  if (options_.big) argv.push_back("--big");
  if (options_.no_mixer) argv.push_back("--no-mixer");
  if (!music_.empty()) {
    argv.push_back("--music");
    argv.push_back(music_);
  }
  if (!options_.database.empty()) {
    argv.push_back("--database");
    argv.push_back(options_.database);
  }
  if (options_.max_playlist_length > 0) {
    argv.push_back("--max-playlist-length");
    argv.push_back(std::to_string(options_.max_playlist_length));
  }
  if (options_.max_connections > 0) {
    argv.push_back("--max-connections");
    argv.push_back(std::to_string(options_.max_connections));
  }
  // Added last; restart() uses this to ask for a fixed port.
  argv.insert(argv.end(), extra.begin(), extra.end());
  int status = -1;
  std::string out = run_program(argv, 120000, &status);
  if (status != 0) return false;
  // atoi() gives 0 for text that is not a number, which the final check turns into a failure.
  port_ = atoi(out.c_str());
  pid_ = atoi(read_test_file(dir_ + "/mpd.pid").c_str());
  return port_ > 0 && process_alive(pid_);
}

bool MpdFixture::start(const MpdOptions &options) {
  if (dir_.empty()) return false;
  stop();
  // Kept beyond this call because restart() needs the same options, and mpc() and command() need
  // the password.
  options_ = options;
  return run_sandbox({});
}

bool MpdFixture::restart() {
  // Without a port from an earlier start there is no address to come back to.
  if (port_ <= 0) return false;
  // The old MPD has to be gone first, as it still holds the port that the new one is to bind.
  stop();
  return run_sandbox({"--port", std::to_string(port_)});
}

void MpdFixture::stop() {
  if (!process_alive(pid_)) {
    pid_ = -1;
    return;
  }
  ::kill(pid_, SIGTERM);
  // SIGTERM gives MPD up to 5 seconds to shut down in order before it is killed.
  if (!wait_gone(pid_, 5000)) {
    ::kill(pid_, SIGKILL);
    wait_gone(pid_, 2000);
  }
  unlink((dir_ + "/mpd.pid").c_str());
  pid_ = -1;
}

// Ends MPD as a crash would: SIGKILL leaves it no chance to save anything or to close connections
// itself. port_ is kept, so restart() still works.
void MpdFixture::kill() {
  if (process_alive(pid_)) {
    ::kill(pid_, SIGKILL);
    wait_gone(pid_, 2000);
  }
  unlink((dir_ + "/mpd.pid").c_str());
  pid_ = -1;
}

bool MpdFixture::running() const { return process_alive(pid_); }

std::string MpdFixture::log() const {
  return read_test_file(dir_ + "/mpd.log");
}

std::string MpdFixture::mpc(const std::vector<std::string> &args,
                            int *status) const {
  std::string host = "127.0.0.1";
  if (!options_.password.empty()) host = options_.password + "@" + host;
  std::vector<std::string> argv = {"mpc", "-h", host, "-p",
                                   std::to_string(port_)};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, 10000, status);
}

std::string MpdFixture::command(const std::vector<std::string> &lines) const {
  int fd = connect_loopback(port_, 5000);
  if (fd < 0) return "";
  // One deadline for the whole exchange, not for each line.
  long deadline = now_ms() + 5000;
  std::string pending, greeting, answer;
  bool ok = read_answer(fd, pending, greeting, deadline);
  std::vector<std::string> all;
  if (!options_.password.empty())
    all.push_back("password " + quoted(options_.password));
  // Index of the first line that belongs to the caller; the answer to our own password command is
  // read but left out of the result.
  size_t skip = all.size();
  all.insert(all.end(), lines.begin(), lines.end());
  for (size_t i = 0; ok && i < all.size(); ++i) {
    std::string line = all[i] + "\n";
    ok = write(fd, line.data(), line.size()) ==
         static_cast<ssize_t>(line.size());
    std::string one;
    // An ACK is a complete answer too, so the lines after a refused one are still sent. A failed
    // write, a time-out or a close ends the loop.
    ok = ok && read_answer(fd, pending, one, deadline);
    if (i >= skip) answer += one;
  }
  close(fd);
  return answer;
}

std::string MpdFixture::status_field(const std::string &name) const {
  std::string status = command({"status"});
  // The colon in the key keeps "song" from matching the line "songid: 3".
  std::string key = name + ": ";
  size_t at = 0;
  while (at < status.size()) {
    size_t nl = status.find('\n', at);
    if (nl == std::string::npos) nl = status.size();
    // For "volume: 50" at the start of the text the key is 8 long and the newline at 10, so 2
    // characters are returned.
    if (status.compare(at, key.size(), key) == 0)
      return status.substr(at + key.size(), nl - at - key.size());
    at = nl + 1;
  }
  return "";
}

bool MpdFixture::set_queue(const std::vector<std::string> &uris) const {
  std::vector<std::string> lines = {"clear"};
  for (const auto &u : uris)
    lines.push_back("add " + quoted(u));
  std::string answer = command(lines);
  // One "OK" is due for "clear" and one for each "add", so two URIs need three. The count catches
  // a lost connection, which leaves answers missing without any ACK.
  size_t oks = 0, at = 0;
  while ((at = answer.find("OK\n", at)) != std::string::npos) {
    ++oks;
    at += 3;
  }
  return answer.find("ACK ") == std::string::npos && oks == lines.size();
}
