// The MPD thread and the deadline of its requests. Work reaches the thread
// through a queue guarded by a mutex and an eventfd that wakes it; between
// pieces of work it waits on that eventfd and on the idle connection. The
// deadline is kept beside the socket of the request in progress, under a
// lock that the thread also holds while it starts or ends a request, so the
// loop can never shut down a socket that has been closed (and its number
// given to something else) meanwhile.
#include "mpd_thread.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include <mpd/client.h>

#include "monotonic_clock.h"
#include "mpd_idle.h"
#include "mpd_link.h"
#include "state.h"
#include "thread_start.h"
#include "time_limits.h"

struct mpd_work {
  void (*fn)(void *data);
  void *data;
};

static struct {
  std::mutex lock;
  std::deque<mpd_work> queue;
  int wake_fd = -1;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<bool> tick_waiting{false};
  struct mg_server *server = nullptr;
} worker;

static std::atomic<bool> link_online{false};

static struct {
  std::mutex lock;
  int fd = -1;
  long long deadline = 0;
  bool cut = false;
} request;

bool mpd_link_online(void) { return link_online.load(); }

static void cut_socket(int fd) { shutdown(fd, SHUT_RDWR); }

void mpd_request_begin(struct mpd_connection *conn) {
  mpd_request_begin_fd(conn != nullptr ? mpd_connection_get_fd(conn) : -1);
}

void mpd_request_begin_fd(int fd) {
  std::lock_guard<std::mutex> hold(request.lock);
  request.fd = fd;
  request.deadline = monotonic_ms() + MPD_REQUEST_DEADLINE_MS;
  request.cut = false;
  // Stopping: nothing may hold the thread any more.
  if (worker.stopping && request.fd >= 0) {
    cut_socket(request.fd);
    request.cut = true;
  }
}

bool mpd_request_end(void) {
  std::lock_guard<std::mutex> hold(request.lock);
  request.fd = -1;
  return request.cut;
}

bool mpd_deadline_check(void) {
  std::lock_guard<std::mutex> hold(request.lock);
  if (request.fd < 0 || request.cut || monotonic_ms() < request.deadline)
    return false;
  cut_socket(request.fd);
  request.cut = true;
  fputs("MPD request timed out\n", stderr);
  return true;
}

static void wake(void) {
  uint64_t one = 1;
  ssize_t n = write(worker.wake_fd, &one, sizeof one);
  (void)n; // a full counter wakes the thread all the same
}

void mpd_thread_post(void (*fn)(void *data), void *data) {
  {
    std::lock_guard<std::mutex> hold(worker.lock);
    worker.queue.push_back(mpd_work{fn, data});
  }
  wake();
}

static void run_tick(void *) {
  worker.tick_waiting = false;
  mpd_poll(worker.server);
}

void mpd_thread_tick(void) {
  if (worker.tick_waiting.exchange(true)) return;
  mpd_thread_post(run_tick, nullptr);
}

static void note_link_state(void) {
  link_online = mpd.link_state == LINK_ONLINE;
}

// Waits for work or for MPD's answer to the idle command.
static void wait_for_work(void) {
  struct pollfd p[2] = {{worker.wake_fd, POLLIN, 0}, {-1, POLLIN, 0}};
  p[1].fd = mpd_idle_waiting_fd();
  int n = poll(p, p[1].fd >= 0 ? 2 : 1, -1);
  if (n <= 0) return;
  if (p[0].revents != 0) {
    uint64_t count;
    ssize_t got = read(worker.wake_fd, &count, sizeof count);
    (void)got;
  }
  if (p[1].fd >= 0 && p[1].revents != 0) mpd_idle_readable();
}

static void thread_main(void) {
  for (;;) {
    std::deque<mpd_work> batch;
    {
      std::lock_guard<std::mutex> hold(worker.lock);
      batch.swap(worker.queue);
    }
    if (batch.empty()) {
      if (worker.stopping) break;
      wait_for_work();
      note_link_state();
      continue;
    }
    for (const mpd_work &w : batch) {
      w.fn(w.data);
      note_link_state();
    }
  }
  mpd_disconnect();
  note_link_state();
}

int mpd_thread_start(struct mg_server *server) {
  worker.server = server;
  worker.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (worker.wake_fd < 0) return -1; // the thread could never be woken
  worker.stopping = false;
  // The first connect starts at once, before the loop's first tick asks.
  mpd_thread_tick();
  if (!thread_start(&worker.thread, thread_main)) {
    int error = errno;
    close(worker.wake_fd);
    worker.wake_fd = -1;
    errno = error;
    return -1;
  }
  return 0;
}

void mpd_thread_stop(void) {
  if (!worker.thread.joinable()) return;
  worker.stopping = true;
  {
    std::lock_guard<std::mutex> hold(request.lock);
    if (request.fd >= 0 && !request.cut) {
      cut_socket(request.fd);
      request.cut = true;
    }
  }
  wake();
  worker.thread.join();
  close(worker.wake_fd);
  worker.wake_fd = -1;
}

bool mpd_thread_stopping(void) { return worker.stopping; }
