// The bounded connect of mpd_connect.h: the socket is made and connected
// here, non-blocking, the greeting read with the time that is left, and
// the connection then handed to libmpdclient as an established one.
#include "mpd_connect.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include <mpd/async.h>
#include <mpd/client.h>
#include <mpd/settings.h>

#include "monotonic_clock.h"
#include "mpd_thread.h"

// libmpdclient's limit for one line of an answer.
static const size_t GREETING_MAX = 4096;

static void say(char *error, size_t size, const char *text) {
  snprintf(error, size, "%s", text);
}

static void guard_begin(const struct mpd_connect_guard *guard, int fd) {
  if (guard != nullptr) guard->begin(guard->data, fd);
}

// True when the socket was cut meanwhile.
static bool guard_end(const struct mpd_connect_guard *guard) {
  return guard != nullptr && guard->end(guard->data);
}

// Waits for a non-blocking connect to finish: 0, or the error (ETIMEDOUT
// at the deadline).
static int finish_connect(int fd, long long deadline) {
  if (!wait_fd_until(fd, POLLOUT, deadline)) return ETIMEDOUT;
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) < 0)
    so_error = errno;
  return so_error;
}

// One non-blocking connect; the socket, or -1 with `*err` set. The guard
// sees the socket, so that a stop cuts it.
static int connect_one(int family, const struct sockaddr *addr,
                       socklen_t addr_len, long long deadline,
                       const struct mpd_connect_guard *guard, int *err) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  guard_begin(guard, fd);
  *err = 0;
  if (connect(fd, addr, addr_len) != 0)
    *err = errno == EINPROGRESS || errno == EAGAIN
               ? finish_connect(fd, deadline)
               : errno;
  if (guard_end(guard) && *err == 0) *err = ETIMEDOUT;
  if (*err == 0) return fd;
  close(fd);
  return -1;
}

static int connect_local(const char *path, long long deadline,
                         const struct mpd_connect_guard *guard, int *err) {
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  size_t len = strlen(path);
  if (len >= sizeof a.sun_path) {
    *err = ENAMETOOLONG;
    return -1;
  }
  memcpy(a.sun_path, path, len);
  if (path[0] == '@') a.sun_path[0] = '\0'; // the abstract name space
  socklen_t size = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + len +
                               (path[0] == '@' ? 0 : 1));
  return connect_one(AF_UNIX, (const struct sockaddr *)&a, size, deadline,
                     guard, err);
}

// Every address of the host in turn, as long as time is left.
static int connect_host(const char *host, unsigned port, long long deadline,
                        const struct mpd_connect_guard *guard, int *err,
                        bool *unresolved) {
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *found = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(host, service.c_str(), &hints, &found) != 0 ||
      found == nullptr) {
    *unresolved = true;
    return -1;
  }
  int fd = -1;
  for (struct addrinfo *a = found; a != nullptr && fd < 0; a = a->ai_next)
    fd = connect_one(a->ai_family, a->ai_addr, a->ai_addrlen, deadline, guard,
                     err);
  freeaddrinfo(found);
  return fd;
}

// Reads MPD's first line into `line`; false with `error` set otherwise.
static bool read_greeting(int fd, long long deadline, std::string *line,
                          char *error, size_t error_size) {
  char chunk[256];
  for (;;) {
    size_t end = line->find('\n');
    if (end != std::string::npos) {
      // Only the greeting: MPD says nothing more before a command.
      line->resize(end);
      return true;
    }
    if (line->size() > GREETING_MAX) {
      say(error, error_size, "Response line too large");
      return false;
    }
    if (!wait_fd_until(fd, POLLIN, deadline)) {
      say(error, error_size, "Timeout");
      return false;
    }
    ssize_t n = recv(fd, chunk, sizeof chunk, MSG_PEEK);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      say(error, error_size,
          n == 0 ? "Connection closed by the server" : strerror(errno));
      return false;
    }
    // Taken up to the line end only, so nothing after it is lost.
    const char *nl = static_cast<const char *>(memchr(chunk, '\n', (size_t)n));
    size_t take = nl != nullptr ? (size_t)(nl - chunk) + 1 : (size_t)n;
    n = recv(fd, chunk, take, 0);
    if (n > 0) line->append(chunk, (size_t)n);
  }
}

struct mpd_connection *
mpd_connect_guarded(const char *host, unsigned port, int total_ms,
                    const struct mpd_connect_guard *guard, char *error,
                    size_t error_size) {
  long long deadline = monotonic_ms() + total_ms;
  // The defaults (port 0, a host of null) as libmpdclient fills them in.
  struct mpd_settings *settings =
      mpd_settings_new(host, port, (unsigned)total_ms, nullptr, nullptr);
  if (settings == nullptr) {
    say(error, error_size, MPD_CONNECT_OUT_OF_MEMORY);
    return nullptr;
  }
  const char *name = mpd_settings_get_host(settings);
  unsigned number = mpd_settings_get_port(settings);
  int err = 0;
  bool unresolved = name == nullptr;
  int fd = -1;
  if (!unresolved)
    fd = name[0] == '/' || name[0] == '@'
             ? connect_local(name, deadline, guard, &err)
             : connect_host(name, number, deadline, guard, &err, &unresolved);
  mpd_settings_free(settings);
  if (fd < 0) {
    say(error, error_size,
        unresolved         ? "Failed to resolve host name"
        : err == ETIMEDOUT ? "Timeout"
                           : strerror(err));
    return nullptr;
  }
  std::string greeting;
  guard_begin(guard, fd);
  bool greeted = read_greeting(fd, deadline, &greeting, error, error_size);
  if (guard_end(guard) && greeted) { // a stop
    greeted = false;
    say(error, error_size, "Timeout");
  }
  if (!greeted) {
    close(fd);
    return nullptr;
  }
  struct mpd_async *async = mpd_async_new(fd);
  if (async == nullptr) {
    close(fd);
    say(error, error_size, MPD_CONNECT_OUT_OF_MEMORY);
    return nullptr;
  }
  struct mpd_connection *conn =
      mpd_connection_new_async(async, greeting.c_str());
  if (conn == nullptr) {
    mpd_async_free(async);
    say(error, error_size, MPD_CONNECT_OUT_OF_MEMORY);
    return nullptr;
  }
  mpd_connection_set_timeout(conn, (unsigned)total_ms);
  return conn;
}

static void thread_begin(void *, int fd) { mpd_request_begin_fd(fd); }

static bool thread_end(void *) { return mpd_request_end(); }

struct mpd_connection *mpd_connect_within(const char *host, unsigned port,
                                          int total_ms, char *error,
                                          size_t error_size) {
  static const struct mpd_connect_guard thread_guard = {thread_begin,
                                                        thread_end, nullptr};
  return mpd_connect_guarded(host, port, total_ms, &thread_guard, error,
                             error_size);
}
