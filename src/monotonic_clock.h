// Milliseconds on the monotonic clock, for deadlines and ages that must not
// move when the wall clock is set, and a wait for a descriptor up to such a
// deadline.
#pragma once

#include <errno.h>
#include <poll.h>
#include <time.h>

inline long long monotonic_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Waits until `fd` is ready for `events` (or has failed) or the monotonic
// `deadline` has come; false at the deadline.
inline bool wait_fd_until(int fd, short events, long long deadline) {
  for (;;) {
    long long left = deadline - monotonic_ms();
    if (left <= 0) return false;
    struct pollfd p = {fd, events, 0};
    int n = poll(&p, 1, (int)left);
    if (n > 0 || (n < 0 && errno != EINTR)) return true;
  }
}
