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

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <mpd/async.h>
#include <mpd/client.h>
#include <mpd/settings.h>

#include "monotonic_clock.h"
#include "mpd_thread.h"
#include "thread_start.h"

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

// A host name's lookup, which the C library cannot bound or cut, runs on
// a thread of its own; the connect waits for its word on a socket pair
// until its deadline (or a stop, which cuts the pair), and then leaves the
// thread to end on its own. Whichever of the two lets go last frees it.
struct name_lookup {
  std::string host, service;
  int ready[2] = {-1, -1}; // the thread writes to [1] once it is done
  std::mutex lock;
  bool done = false;
  int status = EAI_FAIL;
  struct addrinfo *found = nullptr;
  ~name_lookup() {
    if (found != nullptr) freeaddrinfo(found);
    for (int fd : ready)
      if (fd >= 0) close(fd);
  }
};

// Lookups left to end on their own are few at any time: a resolver that
// never answers would otherwise gather one thread for every connect.
static const int LOOKUPS_MAX = 8;
static std::atomic<int> lookups_running{0};

static struct addrinfo lookup_hints(int flags) {
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  return hints;
}

static void run_lookup(std::shared_ptr<name_lookup> l) {
  struct addrinfo hints = lookup_hints(0);
  struct addrinfo *found = nullptr;
  int status = getaddrinfo(l->host.c_str(), l->service.c_str(), &hints, &found);
  std::lock_guard<std::mutex> hold(l->lock);
  l->found = found;
  l->status = status;
  l->done = true;
  char one = 1;
  ssize_t n = write(l->ready[1], &one, 1);
  (void)n; // the waiter looks at `done`; the byte only wakes it
  lookups_running--;
}

// The addresses of `host` within the deadline: 0 with *found set (the
// caller frees it), else -1, with *timed_out telling a lookup that took
// too long or was cut from one that failed.
static int look_up(const char *host, const char *service, long long deadline,
                   const struct mpd_connect_guard *guard,
                   struct addrinfo **found, bool *timed_out) {
  *found = nullptr;
  *timed_out = false;
  // An address needs no name server, and no thread.
  struct addrinfo hints = lookup_hints(AI_NUMERICHOST);
  if (getaddrinfo(host, service, &hints, found) == 0) return 0;
  auto l = std::make_shared<name_lookup>();
  l->host = host;
  l->service = service;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, l->ready) != 0)
    return -1;
  if (lookups_running.fetch_add(1) >= LOOKUPS_MAX) {
    lookups_running--;
    *timed_out = true; // as the lookups before it
    return -1;
  }
  std::thread thread;
  if (!thread_start(&thread, run_lookup, l)) {
    lookups_running--;
    return -1;
  }
  thread.detach();
  guard_begin(guard, l->ready[0]);
  wait_fd_until(l->ready[0], POLLIN, deadline);
  bool cut = guard_end(guard);
  std::lock_guard<std::mutex> hold(l->lock);
  if (!l->done || cut) {
    *timed_out = true;
    return -1;
  }
  if (l->status != 0 || l->found == nullptr) return -1;
  *found = l->found;
  l->found = nullptr;
  return 0;
}

// Every address of the host in turn, as long as time is left.
static int connect_host(const char *host, unsigned port, long long deadline,
                        const struct mpd_connect_guard *guard, int *err,
                        bool *unresolved) {
  struct addrinfo *found = nullptr;
  std::string service = std::to_string(port);
  bool timed_out = false;
  if (look_up(host, service.c_str(), deadline, guard, &found, &timed_out) !=
      0) {
    *err = ETIMEDOUT;
    *unresolved = !timed_out;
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
