// A file system whose reads never answer, as a network mount whose server
// has gone: a small FUSE server in a thread of the test, speaking the
// kernel's protocol on /dev/fuse. A process that reads `file()` sleeps in
// the kernel, uninterruptibly once the read has reached the server, and
// even SIGKILL ends it only when the mount goes (the destructor).
#pragma once

#include <atomic>
#include <string>
#include <thread>

class HungMount {
public:
  // Mounts at a new directory under `parent`; mounted() tells whether that
  // worked (it needs root and /dev/fuse), why_not() why not.
  explicit HungMount(const std::string &parent);
  // Aborts the mount (every read waiting fails) and unmounts it.
  ~HungMount();
  HungMount(const HungMount &) = delete;
  HungMount &operator=(const HungMount &) = delete;

  bool mounted() const { return mounted_; }
  const std::string &why_not() const { return why_not_; }
  // The one file, whose reads never answer.
  std::string file() const { return dir_ + "/hang"; }

private:
  void serve();

  std::string dir_;
  std::string why_not_;
  int fd_ = -1;
  bool mounted_ = false;
  std::atomic<bool> stop_{false};
  std::thread server_;
};
