// Starting a program as an argument vector, waiting for it within a time
// limit and collecting its output; splitting parameter texts into words.
#include "child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "monotonic_clock.h"
#include "web/web.h"

extern char **environ;

// The child starts with default signal handling and an empty mask, whatever
// the server ignores or blocks (an ignored SIGPIPE would otherwise survive
// the exec and change how scripts behave on a closed pipe).
static void set_child_attributes(posix_spawnattr_t *attr) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setsigdefault(attr, &defaults);
  posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK |
                                     POSIX_SPAWN_SETSIGDEF |
                                     POSIX_SPAWN_SETPGROUP);
  // Group 0: the child's own pid, so that a time-out reaches everything
  // the child started.
  posix_spawnattr_setpgroup(attr, 0);
}

// Keeps what fits, drops the configured byte, discards the overflow.
static void take_bytes(struct child_output *out, const char *data, ssize_t n) {
  for (ssize_t i = 0; i < n && out->len < out->size - 1; ++i) {
    if ((unsigned char)data[i] == out->drop_byte) continue;
    out->buf[out->len++] = data[i];
  }
  out->buf[out->len] = '\0';
}

// Reads to the end of the output, also past the room in `out`, so the child
// can always finish writing. False when the deadline came first.
static bool drain_pipe(int fd, struct child_output *out, long long deadline) {
  char chunk[4096];
  for (;;) {
    if (!wait_fd_until(fd, POLLIN, deadline)) return false;
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    take_bytes(out, chunk, n);
  }
}

// A descriptor that becomes readable when the child ends, or -1 where the
// kernel has none (the wait then looks every 10 ms).
static int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return (int)syscall(SYS_pidfd_open, pid, 0);
#else
  (void)pid;
  return -1;
#endif
}

// Waits for the child's end and stores its status (-1 when it cannot be
// waited for). False when the deadline came first.
static bool wait_child(pid_t pid, int *status, long long deadline) {
  int pidfd = open_pidfd(pid);
  bool ended = false;
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) {
      if (r < 0) *status = -1;
      ended = true;
      break;
    }
    long long left = deadline - monotonic_ms();
    if (left <= 0) break;
    struct pollfd p = {pidfd, POLLIN, 0};
    if (pidfd >= 0)
      poll(&p, 1, (int)left);
    else
      poll(nullptr, 0, left < 10 ? (int)left : 10);
  }
  if (pidfd >= 0) close(pidfd);
  return ended;
}

// Children killed at their limit that had not exited at once.
static std::vector<pid_t> unreaped;

// The child's whole group goes, so that nothing it started keeps running
// or keeps its output open. A group that is gone already (its leader
// exited, the rest with it) leaves the leader, if anything, to signal.
static void kill_whole_group(pid_t pid, const char *label) {
  if (kill(-pid, SIGKILL) != 0 && kill(pid, SIGKILL) != 0 && errno != ESRCH)
    fprintf(stderr, "cannot kill %s: %s\n", label, strerror(errno));
}

// SIGKILL is final, but a child stuck in the kernel (a read from a hung
// network mount) exits only once that call returns: it is reaped if it
// has gone at once, else left to the reaper. Returns the status to report:
// the real one, or that of a child killed by SIGKILL.
static int reap_killed(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid) return status;
  if (r == 0) unreaped.push_back(pid);
  return SIGKILL; // the wait status of a child killed by SIGKILL
}

static int kill_group(pid_t pid, const char *label) {
  kill_whole_group(pid, label);
  fprintf(stderr, "command timed out: %s\n", label);
  return reap_killed(pid);
}

int child_reap(void) {
  for (size_t i = 0; i < unreaped.size();) {
    int status;
    pid_t r = waitpid(unreaped[i], &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) {
      i++;
      continue;
    }
    unreaped.erase(unreaped.begin() + (long)i); // reaped, or not ours
  }
  return (int)unreaped.size();
}

// Starts the child with its output on the pipe `pipe_fds` (when
// `output`); the parent's end of the pipe stays open. Returns the pid, or
// -1.
static pid_t spawn_child(const char *const argv[], bool search_path,
                         const int pipe_fds[2], bool with_output) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  set_child_attributes(&attr);
  if (with_output)
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  // Sockets and files of the server stay with the server, even one that
  // some library opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  pid_t pid = -1;
  char *const *args = const_cast<char *const *>(argv);
  int rc = search_path
               ? posix_spawnp(&pid, argv[0], &actions, &attr, args, environ)
               : posix_spawn(&pid, argv[0], &actions, &attr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (with_output) close(pipe_fds[1]);
  return rc == 0 ? pid : -1;
}

int child_run(const char *const argv[], bool search_path,
              struct child_output *output, int limit_ms, const char *label) {
  long long deadline = monotonic_ms() + limit_ms;
  int pipe_fds[2] = {-1, -1};
  if (output != nullptr) {
    output->len = 0;
    if (output->size > 0) output->buf[0] = '\0';
    if (pipe2(pipe_fds, O_CLOEXEC) < 0) return -1;
  }
  pid_t pid = spawn_child(argv, search_path, pipe_fds, output != nullptr);
  bool in_time = true;
  if (output != nullptr) {
    if (pid > 0) in_time = drain_pipe(pipe_fds[0], output, deadline);
    close(pipe_fds[0]);
  }
  if (pid < 0) return -1;
  int status = -1;
  if (in_time && wait_child(pid, &status, deadline)) return status;
  return kill_group(pid, label != nullptr ? label : argv[0]);
}

// --- programs watched by the loop
// ---------------------------------------------

struct watched_child {
  pid_t pid;
  int pidfd;  // -1: none, the exit is looked for by the poll timer
  int out_fd; // the pipe's reading end, -1 once closed
  struct child_output *output;
  std::string label;
  child_done_fn done;
  void *data;
  mg_timer_id limit_timer;
  mg_timer_id poll_timer;
  bool exited;
  int status;
};

static struct mg_server *watch_server;
static std::vector<watched_child *> running;
// The process is stopping: programs asked for from now on are not started.
static bool refusing;

void child_watch_init(struct mg_server *server) {
  watch_server = server;
  refusing = false;
}

int child_running(void) { return (int)running.size(); }

void child_terminate_all(void) {
  refusing = true;
  for (watched_child *w : running)
    if (kill(-w->pid, SIGTERM) != 0) kill(w->pid, SIGTERM);
}

static void forget(watched_child *w) {
  for (size_t i = 0; i < running.size(); i++)
    if (running[i] == w) {
      running.erase(running.begin() + (long)i);
      break;
    }
}

static void close_output(watched_child *w) {
  if (w->out_fd < 0) return;
  mg_unwatch_fd(watch_server, w->out_fd);
  close(w->out_fd);
  w->out_fd = -1;
}

static void stop_watching_exit(watched_child *w) {
  if (w->pidfd >= 0) {
    mg_unwatch_fd(watch_server, w->pidfd);
    close(w->pidfd);
    w->pidfd = -1;
  }
  if (w->poll_timer != 0) mg_cancel_timer(watch_server, w->poll_timer);
  w->poll_timer = 0;
}

static void finish(watched_child *w) {
  stop_watching_exit(w);
  close_output(w);
  if (w->limit_timer != 0) mg_cancel_timer(watch_server, w->limit_timer);
  forget(w);
  child_done_fn done = w->done;
  void *data = w->data;
  int status = w->status;
  delete w;
  done(data, status);
}

static void finish_if_done(watched_child *w) {
  if (w->exited && w->out_fd < 0) finish(w);
}

static void on_exit_ready(void *data);
static void on_output_ready(void *data);

static void look_for_exit(watched_child *w) {
  int status;
  pid_t r;
  do {
    r = waitpid(w->pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) { // not yet (a pidfd reports the exit before it can be reaped)
    if (w->pidfd >= 0)
      mg_watch_fd(watch_server, w->pidfd, on_exit_ready, w);
    else
      w->poll_timer = mg_set_timer(watch_server, 10, on_exit_ready, w);
    return;
  }
  w->exited = true;
  w->status = r == w->pid ? status : -1;
  stop_watching_exit(w);
  finish_if_done(w);
}

static void on_exit_ready(void *data) {
  watched_child *w = static_cast<watched_child *>(data);
  w->poll_timer = 0;
  look_for_exit(w);
}

static void on_output_ready(void *data) {
  watched_child *w = static_cast<watched_child *>(data);
  char chunk[4096];
  for (;;) {
    ssize_t n = read(w->out_fd, chunk, sizeof chunk);
    if (n > 0) {
      take_bytes(w->output, chunk, n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      mg_watch_fd(watch_server, w->out_fd, on_output_ready, w);
      return;
    }
    close_output(w); // the end of the output, or a failed pipe
    finish_if_done(w);
    return;
  }
}

static void on_limit(void *data) {
  watched_child *w = static_cast<watched_child *>(data);
  w->limit_timer = 0;
  close_output(w);
  if (!w->exited) {
    stop_watching_exit(w);
    w->status = kill_group(w->pid, w->label.c_str());
    w->exited = true;
  } else {
    // Ended, but something it started holds the output open: the group
    // goes all the same, and the child's own status stands.
    if (kill(-w->pid, SIGKILL) != 0 && errno != ESRCH)
      fprintf(stderr, "cannot kill %s: %s\n", w->label.c_str(),
              strerror(errno));
    fprintf(stderr, "command timed out: %s\n", w->label.c_str());
  }
  finish(w);
}

struct failed_start {
  child_done_fn done;
  void *data;
};

static void report_failed_start(void *data) {
  failed_start *f = static_cast<failed_start *>(data);
  child_done_fn done = f->done;
  void *done_data = f->data;
  delete f;
  done(done_data, -1);
}

void child_start(const char *const argv[], bool search_path,
                 struct child_output *output, int limit_ms, const char *label,
                 child_done_fn done, void *data) {
  if (watch_server == nullptr) { // parts driven without a loop (tests)
    done(data, child_run(argv, search_path, output, limit_ms, label));
    return;
  }
  if (refusing) { // as a program that cannot be started
    if (output != nullptr) {
      output->len = 0;
      if (output->size > 0) output->buf[0] = '\0';
    }
    mg_post(watch_server, report_failed_start, new failed_start{done, data});
    return;
  }
  int pipe_fds[2] = {-1, -1};
  if (output != nullptr) {
    output->len = 0;
    if (output->size > 0) output->buf[0] = '\0';
  }
  pid_t pid = -1;
  // Only the loop's end is non-blocking: the child's is its standard
  // output, and a program writing to it must wait, not fail, when it fills.
  if (output == nullptr || pipe2(pipe_fds, O_CLOEXEC) == 0) {
    if (output != nullptr)
      fcntl(pipe_fds[0], F_SETFL, fcntl(pipe_fds[0], F_GETFL) | O_NONBLOCK);
    pid = spawn_child(argv, search_path, pipe_fds, output != nullptr);
    if (pid < 0 && output != nullptr) close(pipe_fds[0]);
  }
  if (pid < 0) {
    mg_post(watch_server, report_failed_start, new failed_start{done, data});
    return;
  }
  watched_child *w = new watched_child{pid,
                                       open_pidfd(pid),
                                       output != nullptr ? pipe_fds[0] : -1,
                                       output,
                                       label != nullptr ? label : argv[0],
                                       done,
                                       data,
                                       0,
                                       0,
                                       false,
                                       -1};
  running.push_back(w);
  w->limit_timer = mg_set_timer(watch_server, limit_ms, on_limit, w);
  if (w->pidfd >= 0 &&
      mg_watch_fd(watch_server, w->pidfd, on_exit_ready, w) != 0) {
    close(w->pidfd);
    w->pidfd = -1;
  }
  if (w->pidfd < 0)
    w->poll_timer = mg_set_timer(watch_server, 10, on_exit_ready, w);
  if (w->out_fd >= 0) mg_watch_fd(watch_server, w->out_fd, on_output_ready, w);
}

void child_watch_end(void) {
  refusing = true;
  while (!running.empty()) {
    watched_child *w = running.back();
    close_output(w);
    if (!w->exited) {
      stop_watching_exit(w);
      kill_whole_group(w->pid, w->label.c_str());
      w->status = reap_killed(w->pid);
      w->exited = true;
    }
    finish(w);
  }
}

int split_words(char *text, char *words[], int max) {
  int count = 0;
  char *in = text, *out = text;
  while (*in != '\0') {
    while (*in == ' ' || *in == '\t')
      ++in;
    if (*in == '\0') break;
    char *word = out;
    bool quoted = false;
    while (*in != '\0' && (quoted || (*in != ' ' && *in != '\t'))) {
      if (*in == '"')
        quoted = !quoted;
      else
        *out++ = *in;
      ++in;
    }
    // The word's end may overwrite the separator just read; `in` has
    // already moved past it, and `out` never runs ahead of `in`.
    bool more = *in != '\0';
    if (more) ++in;
    *out++ = '\0';
    if (count < max) words[count++] = word;
    if (!more) break;
  }
  return count;
}
