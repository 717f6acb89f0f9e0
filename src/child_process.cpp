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

#include "monotonic_clock.h"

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

// Waits until `fd` can be read (or has failed) or the deadline has come.
static bool wait_readable(int fd, long long deadline) {
  for (;;) {
    long long left = deadline - monotonic_ms();
    if (left <= 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    int n = poll(&p, 1, (int)left);
    if (n > 0 || (n < 0 && errno != EINTR)) return true;
  }
}

// Reads to the end of the output, also past the room in `out`, so the child
// can always finish writing. False when the deadline came first.
static bool drain_pipe(int fd, struct child_output *out, long long deadline) {
  char chunk[4096];
  for (;;) {
    if (!wait_readable(fd, deadline)) return false;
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

// The child's whole group goes, so that nothing it started keeps running
// or keeps its output open; then the child itself is reaped.
static int kill_group(pid_t pid, const char *label) {
  kill(-pid, SIGKILL);
  fprintf(stderr, "command timed out: %s\n", label);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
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
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  set_child_attributes(&attr);
  if (output != nullptr)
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

  bool in_time = true;
  if (output != nullptr) {
    close(pipe_fds[1]);
    if (rc == 0) in_time = drain_pipe(pipe_fds[0], output, deadline);
    close(pipe_fds[0]);
  }
  if (rc != 0) return -1;
  int status = -1;
  if (in_time && wait_child(pid, &status, deadline)) return status;
  return kill_group(pid, label != nullptr ? label : argv[0]);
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
