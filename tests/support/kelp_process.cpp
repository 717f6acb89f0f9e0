/*
 * Starts a kelp child with a prepared directory, environment and descriptors, then watches it
 * through its port, its output files and waitpid(). start() builds the strings before the fork,
 * exec_child() applies them in the child, and the parent polls until the port answers. running()
 * reaps the child and stores the result in status_, which wait_exit(), stop() and the destructor
 * rely on. A positive pid_ without status_ means that the child has not been reaped yet. Captured
 * output and reports live under dir_, so they must be read before the destructor runs.
 */
#include "kelp_process.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "recorder.h"
#include "test_files.h"

#ifndef KELP_BINARY
#error "KELP_BINARY must name the kelp executable"
#endif

extern char **environ;

namespace fs = std::filesystem;

// Monotonic time, so a change of the wall clock cannot stretch or cut short a deadline built on
// it.
static long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

static void sleep_ms(int ms) {
  // Splits into whole seconds and the rest in nanoseconds: 1500 ms gives 1 s and 500000000 ns.
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// A listening TCP socket on 127.0.0.1 with a port the kernel picks.
static int bind_loopback_listener(int *port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // sin_port stays 0 here, which asks the kernel for a free port; getsockname() then overwrites
  // `sa` with the one it chose.
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  if (bind(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0 ||
      listen(fd, 128) != 0 ||
      getsockname(fd, (struct sockaddr *)&sa, &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

// The port is released again before it is returned, so another process can take it first; start()
// retries for that case. Returns 0 when no socket could be bound.
int free_loopback_port() {
  int port = 0;
  int fd = bind_loopback_listener(&port);
  if (fd < 0) return 0;
  ::close(fd);
  return port;
}

int connect_loopback_port(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, (struct sockaddr *)&sa, sizeof sa) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

bool wait_port_open(int port, int timeout_ms) {
  long deadline = now_ms() + timeout_ms;
  // The body runs before the first check of the clock, so even a time-out of 0 makes one attempt.
  do {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = fd >= 0 && ::connect(fd, (struct sockaddr *)&sa, sizeof(sa)) == 0;
    // The probe connection is dropped at once, so the server under test sees a client that
    // connects and sends nothing.
    if (fd >= 0) ::close(fd);
    if (ok) return true;
    sleep_ms(20);
  } while (now_ms() < deadline);
  return false;
}

KelpProcess::KelpProcess() {
  dir_ = make_test_dir("kelp-test");
  // An appliance always has an /etc/fstab; an empty one has no NAS entry.
  write_test_file(dir_ + "/sysroot/etc/fstab", "");
  fs::create_directories(dir_ + "/fakes");
  fs::create_directories(dir_ + "/bin");
}

// A sanitized kelp writes the reports of AddressSanitizer and LeakSanitizer
// to <dir>/sanitizer.<pid> rather than into the stderr that tests compare.
// UBSan, when built in with ASan, ignores log_path and reports on stderr,
// and so do the others in a kelp started by a wrapper that drops the
// environment.
static std::string sanitizer_log_base(const std::string &dir) {
  return dir + "/sanitizer";
}
// Texts that give away a report inside stderr, for the reports that did not go to log_path.
static const char *const kReportMarks[] = {
    ": runtime error: ", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer"};

// Appends log_path to the inherited options, so that the caller's own
// settings still hold and ours wins where they clash.
static std::string with_log_path(const char *inherited,
                                 const std::string &base) {
  // An inherited "detect_leaks=0" becomes "detect_leaks=0:log_path=<base>"; with nothing inherited
  // there is no leading colon.
  std::string options = inherited ? inherited : "";
  if (!options.empty()) options += ':';
  return options + "log_path=" + base;
}

std::string KelpProcess::sanitizer_reports() const {
  std::string reports;
  std::error_code ec;
  // With `ec`, a directory that cannot be opened gives an empty loop instead of an exception,
  // which matters because the destructor calls this.
  for (const auto &entry : fs::directory_iterator(dir_, ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("sanitizer.", 0) == 0)
      reports += read_test_file(entry.path().string());
  }
  std::string text = err();
  // npos is the largest size_t, so std::min lets any real match win over a mark that was not
  // found.
  size_t first = std::string::npos;
  for (const char *mark : kReportMarks)
    first = std::min(first, text.find(mark));
  // Takes stderr from the start of the line with the earliest mark to its end. When that line is
  // the first, rfind() gives npos and adding 1 wraps to 0, the start of the text.
  if (first != std::string::npos)
    reports += text.substr(text.rfind('\n', first) + 1);
  return reports;
}

// The order matters: the child is stopped first because a leak report is written as the process
// exits, and the reports are read before their directory is removed.
KelpProcess::~KelpProcess() {
  if (pid_ > 0 && !status_) stop(2000);
  std::string reports = sanitizer_reports();
  if (!reports.empty())
    ADD_FAILURE() << "kelp's sanitizer report:\n" << reports;
  remove_test_dir(dir_);
}

// Environment for the child: ours without any activation variables, PATH
// led by the fakes, the defaults, then the test's own entries.
static std::vector<std::string> child_environment(
    const std::string &dir,
    const std::vector<std::pair<std::string, std::string>> &extra) {
  std::vector<std::pair<std::string, std::string>> vars;
  for (char **e = environ; *e != nullptr; e++) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    // These would describe sockets handed to the test runner, not to this child. start() adds
    // fresh ones after this function returns.
    if (name == "LISTEN_FDS" || name == "LISTEN_PID" ||
        name == "LISTEN_FDNAMES")
      continue;
    vars.emplace_back(name, entry.substr(eq + 1));
  }
  // Replaces in place rather than appending a second entry, since with a name listed twice it
  // would depend on the reader which value counts.
  auto set = [&vars](const std::string &name, const std::string &value) {
    for (auto &v : vars)
      if (v.first == name) {
        v.second = value;
        return;
      }
    vars.emplace_back(name, value);
  };
  const char *path = getenv("PATH");
  set("PATH", dir + "/bin:" + (path ? path : "/usr/bin:/bin"));
  set("KELP_SYSROOT", dir + "/sysroot");
  set("ASAN_OPTIONS",
      with_log_path(getenv("ASAN_OPTIONS"), sanitizer_log_base(dir)));
  // Applied last, so a test's entry replaces even the defaults above; a test that sets PATH itself
  // must put <dir>/bin in it to keep the fakes.
  for (const auto &v : extra)
    set(v.first, v.second);
  std::vector<std::string> out;
  for (const auto &v : vars)
    out.push_back(v.first + "=" + v.second);
  return out;
}

std::vector<std::string> kelp_launcher() {
  std::vector<std::string> words;
  const char *text = getenv("KELP_LAUNCHER");
  std::istringstream in(text ? text : "");
  std::string word;
  // Splits at white space without any quoting, so a single word cannot contain a space.
  while (in >> word)
    words.push_back(word);
  return words;
}

bool under_emulation() { return !kelp_launcher().empty(); }

int emulated_ms(int ms) { return under_emulation() ? ms * 10 : ms; }

// execve() does not search PATH, so start() resolves bare program names here. The search uses the
// test's own PATH without <dir>/bin, so a fake is never picked as wrapper or launcher. A name
// found nowhere comes back unchanged.
static std::string find_on_path(const std::string &name) {
  const char *path = getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string d;
  while (std::getline(dirs, d, ':'))
    if (!d.empty() && access((d + "/" + name).c_str(), X_OK) == 0)
      return d + "/" + name;
  return name;
}

// Writes the decimal value of `n` after `prefix` into `buf`, using only
// async-signal-safe code (runs between fork and exec).
static void format_pid(char *buf, const char *prefix, pid_t n) {
  size_t i = 0;
  while (prefix[i] != '\0') {
    buf[i] = prefix[i];
    i++;
  }
  char digits[16];
  int d = 0;
  unsigned long v = (unsigned long)n;
  // Digits come out lowest first and are copied back in reverse: 4071 is stored as 1, 7, 0, 4. The
  // do-while makes 0 yield one digit.
  do {
    digits[d++] = (char)('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (d > 0)
    buf[i++] = digits[--d];
  buf[i] = '\0';
}

// Child side of the fork: redirect, place the passed sockets, exec.
// Only async-signal-safe calls here: every string was prepared by the parent.
struct ChildPlan {
  const char *dir;
  const char *out_path;
  const char *err_path;
  char *const *argv;
  char *const *envp;
  // Points into the last string of envp, which the child overwrites because its pid is not known
  // before the fork.
  char *listen_pid_slot; // none without socket activation
  int passed[2];
  // Entries of `passed` from this index on are -1 and must not be used.
  int passed_count;
};

[[noreturn]] static void exec_child(const ChildPlan &plan) {
  // A process group of its own lets stop() signal kelp together with the programs it starts.
  setpgid(0, 0);
  // If the test itself is killed (a ctest time-out), kelp goes with it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Standard input is at end of file from the start, so kelp cannot wait on the terminal of the
  // test run. Failures in this setup exit with 126, a failed exec with 127, as in a shell.
  int in = open("/dev/null", O_RDONLY);
  int out = open(plan.out_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  int err = open(plan.err_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
      dup2(err, 2) < 0)
    _exit(126);
  if (chdir(plan.dir) != 0) _exit(126);
  // Move the sockets out of the way first, so that placing one at 3 never
  // overwrites another still to be placed.
  int high[2] = {-1, -1};
  // F_DUPFD with 20 gives the lowest free descriptor from 20 up, clear of the targets 3 and 4.
  for (int i = 0; i < plan.passed_count; i++)
    high[i] = fcntl(plan.passed[i], F_DUPFD, 20);
  // dup2() leaves close-on-exec off in the copy, so 3 and 4 survive the exec although the
  // listeners were created with SOCK_CLOEXEC.
  for (int i = 0; i < plan.passed_count; i++)
    if (high[i] < 0 || dup2(high[i], 3 + i) < 0) _exit(126);
  if (plan.listen_pid_slot != nullptr)
    format_pid(plan.listen_pid_slot, "LISTEN_PID=", getpid());
  // Descriptors above the passed ones (our own, gtest's) must not leak.
  for (int fd = 3 + plan.passed_count; fd < 1024; fd++)
    ::close(fd);
  // An ignored signal stays ignored across exec, so a test runner that ignores SIGPIPE would
  // otherwise change how kelp reacts to it.
  signal(SIGPIPE, SIG_DFL);
  execve(plan.argv[0], plan.argv, plan.envp);
  _exit(127);
}

// An object keeps one child: once pid_ is set, a further call is refused, even after that child
// has exited.
bool KelpProcess::start(const KelpOptions &options) {
  if (dir_.empty() || pid_ > 0) return false;
  for (const auto &name : options.fakes)
    write_fake_program(dir_, name);
  // Just one outcome leads to another round, a lost race for the port; the other failures return
  // at once.
  for (int attempt = 0; attempt < 5; attempt++) {
    std::vector<int> passed;
    port_ = 0;
    // Capped at two because ChildPlan has room for two descriptors.
    for (int i = 0; i < options.activation_sockets && i < 2; i++) {
      int port = 0;
      int fd = bind_loopback_listener(&port);
      if (fd < 0) return false;
      if (i == 0) port_ = port;
      passed.push_back(fd);
    }
    std::vector<std::string> args = options.wrapper;
    std::vector<std::string> launcher = kelp_launcher();
    // Resolves the first word of each, and leaves it alone if it contains a slash.
    for (std::vector<std::string> *program : {&args, &launcher})
      if (!program->empty() && (*program)[0].find('/') == std::string::npos)
        (*program)[0] = find_on_path((*program)[0]);
    args.insert(args.end(), launcher.begin(), launcher.end());
    // The benchmarks measure an earlier build beside this one.
    const char *other = getenv("KELP_BENCH_BINARY");
    args.push_back(other != nullptr && *other != '\0' ? other : KELP_BINARY);
    args.insert(args.end(), options.args.begin(), options.args.end());
    if (options.listen && options.activation_sockets == 0) {
      port_ = free_loopback_port();
      args.push_back("-w");
      args.push_back("127.0.0.1:" + std::to_string(port_));
    }
    std::vector<std::string> env = child_environment(dir_, options.env);
    if (!passed.empty()) {
      // Must come after child_environment(), which drops the inherited value.
      env.push_back("LISTEN_FDS=" + std::to_string(passed.size()));
      // This entry has to stay last, since pid_slot is taken from env.back(). "LISTEN_PID=" takes
      // 11 of the 40 characters, which leaves ample room for the digits and the final NUL.
      env.push_back(std::string(40, ' ')); // LISTEN_PID, filled in the child
    }
    // These hold pointers into the strings of `args` and `env`, so neither vector may change from
    // here until the fork.
    std::vector<char *> argv, envp;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    char *pid_slot = passed.empty() ? nullptr : env.back().data();

    // Output of earlier attempts would confuse wait_for_output.
    ::unlink((dir_ + "/stdout.txt").c_str());
    ::unlink((dir_ + "/stderr.txt").c_str());
    // Forgets the exit of an earlier attempt, or running() would report the new child as gone.
    status_.reset();
    std::string out_path = dir_ + "/stdout.txt",
                err_path = dir_ + "/stderr.txt";
    ChildPlan plan = {dir_.c_str(), out_path.c_str(),  err_path.c_str(),
                      argv.data(),  envp.data(),       pid_slot,
                      {-1, -1},     (int)passed.size()};
    for (size_t i = 0; i < passed.size(); i++)
      plan.passed[i] = passed[i];
    pid_t pid = fork();
    if (pid == 0) exec_child(plan);
    // From now on the child side alone holds the listeners, so they close when kelp ends instead
    // of being kept open by the test.
    for (int fd : passed)
      ::close(fd);
    if (pid < 0) return false;
    setpgid(pid, pid); // also in the parent, so kill(-pid) works at once
    pid_ = pid;

    bool listening = options.listen || options.activation_sockets > 0;
    // Nothing is known yet about the exec; if it failed, the caller sees exit status 127.
    if (!listening) return true;
    long deadline = now_ms() + emulated_ms(options.ready_timeout_ms);
    while (now_ms() < deadline) {
      // A child that has already exited ends the wait early instead of using up the whole
      // time-out.
      if (!running()) break;
      // Asks again after the connect, because the answer may have come from another process that
      // holds the port while kelp has exited.
      if (wait_port_open(port_, 50)) return running();
    }
    // A retry makes sense only where the runner chose the port itself; activation sockets are
    // bound before the fork.
    if (!running() && options.activation_sockets == 0 &&
        err().find("Cannot bind to port") != std::string::npos) {
      pid_ = -1; // the port was taken between our probe and its bind
      continue;
    }
    // pid_ and status_ are kept, so that the caller can still read the exit status, and stop() can
    // end a child that never answered.
    return false;
  }
  return false;
}

std::string KelpProcess::out() const {
  return read_test_file(dir_ + "/stdout.txt");
}
std::string KelpProcess::err() const {
  return read_test_file(dir_ + "/stderr.txt");
}

static int count_in(const std::string &hay, const std::string &needle) {
  // An empty needle would match without moving forward, and the loop would never end.
  if (needle.empty()) return 0;
  int n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos;
       at = hay.find(needle, at + needle.size()))
    n++;
  return n;
}

int KelpProcess::count_output(const std::string &text) const {
  return count_in(out(), text) + count_in(err(), text);
}

// Both files are read anew on each pass and checked before the clock, so text that is already
// there counts even with a time-out of 0.
bool KelpProcess::wait_for_output(const std::string &text, int timeout_ms,
                                  int count) const {
  long deadline = now_ms() + timeout_ms;
  for (;;) {
    int n = std::max(count_in(out(), text), count_in(err(), text));
    if (n >= count) return true;
    if (now_ms() >= deadline) return false;
    sleep_ms(20);
  }
}

std::vector<std::string>
KelpProcess::fake_calls(const std::string &name) const {
  return recorded_calls(dir_ + "/fakes/" + name + ".log");
}

void KelpProcess::set_fake_status(const std::string &name, int status) {
  write_test_file(dir_ + "/fakes/" + name + ".status",
                  std::to_string(status) + "\n");
}

void KelpProcess::set_fake_runs_arguments(const std::string &name, bool run) {
  std::string flag = dir_ + "/fakes/" + name + ".exec";
  // The presence of the file is the switch; switching off what is already off just fails to
  // unlink, which is harmless.
  if (run)
    write_test_file(flag, "");
  else
    ::unlink(flag.c_str());
}

// Folds both ways of ending into one number: exit code 3 gives 3, death by SIGKILL (9) gives 137.
static int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Also the place where the child is reaped. waitpid() hands out the status once, so it is stored
// here, and later calls return early without asking again.
bool KelpProcess::running() {
  if (pid_ <= 0 || status_) return false;
  int raw = 0;
  pid_t r = waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) {
    status_ = decode_status(raw);
    return false;
  }
  return r == 0;
}

// None means a time-out, but also that there was no child to wait for.
std::optional<int> KelpProcess::wait_exit(int timeout_ms) {
  long deadline = now_ms() + timeout_ms;
  while (running()) {
    if (now_ms() >= deadline) return std::nullopt;
    sleep_ms(10);
  }
  return status_;
}

int KelpProcess::stop(int timeout_ms) {
  if (pid_ <= 0) return -1;
  if (running()) {
    // The group signal reaches what kelp started, the second one kelp itself should it not be in
    // that group; kelp may therefore get SIGTERM twice.
    kill(-pid_, SIGTERM);
    kill(pid_, SIGTERM);
    if (!wait_exit(timeout_ms)) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      wait_exit(5000);
    }
  }
  // Fakes or scripts it started may still be in its group.
  kill(-pid_, SIGKILL);
  // Gives -1 if the child could not be reaped even after SIGKILL.
  return status_ ? *status_ : -1;
}

KelpRun run_kelp(const std::vector<std::string> &args, int timeout_ms,
                 const std::vector<std::pair<std::string, std::string>> &env) {
  KelpRun run;
  KelpProcess kelp;
  KelpOptions options;
  options.args = args;
  options.env = env;
  // Without a listener start() returns right after the fork, so the time-out below covers the
  // whole run.
  options.listen = false;
  // The untouched defaults, with status -1, tell the caller that nothing ran.
  if (!kelp.start(options)) return run;
  std::optional<int> status = kelp.wait_exit(timeout_ms);
  if (!status) {
    run.timed_out = true;
    run.status = kelp.stop(1000);
  } else {
    run.status = *status;
  }
  // Read after the child has ended, so the output is complete, and before `kelp` goes out of scope
  // and removes the files.
  run.out = kelp.out();
  run.err = kelp.err();
  return run;
}
