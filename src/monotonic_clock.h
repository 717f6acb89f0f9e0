// Milliseconds on the monotonic clock, for deadlines and ages that must not
// move when the wall clock is set.
#pragma once

#include <time.h>

inline long long monotonic_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}
