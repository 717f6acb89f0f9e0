#include "child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

// The child starts with default signal handling and an empty mask, whatever
// the server ignores or blocks (an ignored SIGPIPE would otherwise survive
// the exec and change how scripts behave on a closed pipe).
static void reset_signals(posix_spawnattr_t *attr) {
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
  posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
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
// can always finish writing.
static void drain_pipe(int fd, struct child_output *out) {
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    take_bytes(out, chunk, n);
  }
}

static int wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

int child_run(const char *const argv[], bool search_path,
              struct child_output *output) {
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
  reset_signals(&attr);
  if (output != nullptr)
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  // Sockets and files of the server stay with the server, even one that
  // some library opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  pid_t pid = -1;
  char *const *args = const_cast<char *const *>(argv);
  int rc = search_path ? posix_spawnp(&pid, argv[0], &actions, &attr, args, environ)
                       : posix_spawn(&pid, argv[0], &actions, &attr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);

  if (output != nullptr) {
    close(pipe_fds[1]);
    if (rc == 0) drain_pipe(pipe_fds[0], output);
    close(pipe_fds[0]);
  }
  if (rc != 0) return -1;
  return wait_child(pid);
}

int split_words(char *text, char *words[], int max) {
  int count = 0;
  char *in = text, *out = text;
  while (*in != '\0') {
    while (*in == ' ' || *in == '\t') ++in;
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

// Characters that no shell gives a meaning to.
static bool shell_literal(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || strchr("/._-+,:@%", c) != nullptr;
}

bool shell_word(char *dst, size_t size, const char *word) {
  if (size == 0) return false;
  bool plain = *word != '\0';
  for (const char *p = word; *p != '\0'; ++p)
    if (!shell_literal(*p)) plain = false;
  size_t n = 0;
  auto put = [&](const char *s) {
    size_t len = strlen(s);
    if (n + len >= size) return false;
    memcpy(dst + n, s, len);
    n += len;
    return true;
  };
  bool ok = true;
  if (plain) {
    ok = put(word);
  } else {
    ok = put("'");
    for (const char *p = word; ok && *p != '\0'; ++p) {
      char one[2] = {*p, '\0'};
      ok = *p == '\'' ? put("'\\''") : put(one);
    }
    ok = ok && put("'");
  }
  dst[ok ? n : 0] = '\0';
  return ok;
}
