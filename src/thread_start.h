// Starting a thread as the rest of the system code reports failures: a
// result to look at, not an exception (std::thread throws when the system
// gives no thread).
#pragma once

#include <errno.h>

#include <system_error>
#include <thread>
#include <utility>

// Starts `fn(args...)` in `*thread`. False, with errno set and `*thread`
// untouched, when no thread can be made.
template <class Fn, class... Args>
bool thread_start(std::thread *thread, Fn fn, Args... args) {
  try {
    *thread = std::thread(fn, args...);
    return true;
  } catch (const std::system_error &e) {
    errno = e.code().value();
    return false;
  }
}
