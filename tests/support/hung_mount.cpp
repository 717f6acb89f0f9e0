// The hung file system of hung_mount.h: INIT, the root's and the file's
// attributes, LOOKUP and OPEN are answered; READ (and the INTERRUPT that a
// signal to the reader sends after it) never is.
#include "hung_mount.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

HungMount::HungMount(const std::string &parent) : dir_(parent + "/hung") {
  mkdir(dir_.c_str(), 0755);
  fd_ = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd_ < 0) {
    why_not_ = std::string("/dev/fuse: ") + strerror(errno);
    return;
  }
  char options[128];
  snprintf(options, sizeof options, "fd=%d,rootmode=40000,user_id=0,group_id=0",
           fd_);
  if (mount("kelp-hung", dir_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options) !=
      0) {
    why_not_ = std::string("mount: ") + strerror(errno);
    close(fd_);
    fd_ = -1;
    return;
  }
  mounted_ = true;
  server_ = std::thread([this] { serve(); });
}

HungMount::~HungMount() {
  stop_ = true;
  if (server_.joinable()) server_.join();
  // Closing the server's end aborts the connection: every request still
  // waiting fails, and the processes stuck in them go on.
  if (fd_ >= 0) close(fd_);
  if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  rmdir(dir_.c_str());
}

static void reply(int fd, uint64_t unique, int error, const void *body,
                  size_t len) {
  std::vector<char> out(sizeof(fuse_out_header) + len);
  fuse_out_header h{(uint32_t)out.size(), -error, unique};
  memcpy(out.data(), &h, sizeof h);
  if (len > 0) memcpy(out.data() + sizeof h, body, len);
  ssize_t n = write(fd, out.data(), out.size());
  (void)n;
}

static fuse_attr attr_of(uint64_t node) {
  fuse_attr a{};
  a.ino = node;
  a.nlink = 1;
  if (node == FUSE_ROOT_ID) {
    a.mode = S_IFDIR | 0755;
  } else {
    a.mode = S_IFREG | 0644;
    a.size = 4096;
    a.blocks = 8;
  }
  return a;
}

void HungMount::serve() {
  std::vector<char> buf(FUSE_MIN_READ_BUFFER + 128 * 1024);
  while (!stop_) {
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = read(fd_, buf.data(), buf.size());
    if (n < (ssize_t)sizeof(fuse_in_header)) {
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return; // unmounted
    }
    fuse_in_header in;
    memcpy(&in, buf.data(), sizeof in);
    const char *arg = buf.data() + sizeof in;
    switch (in.opcode) {
    case FUSE_INIT: {
      fuse_init_out out{};
      out.major = FUSE_KERNEL_VERSION;
      out.minor = FUSE_KERNEL_MINOR_VERSION;
      out.max_write = 4096;
      out.max_readahead = 4096;
      reply(fd_, in.unique, 0, &out, sizeof out);
      break;
    }
    case FUSE_GETATTR: {
      fuse_attr_out out{};
      out.attr = attr_of(in.nodeid);
      reply(fd_, in.unique, 0, &out, sizeof out);
      break;
    }
    case FUSE_LOOKUP: {
      if (in.nodeid != FUSE_ROOT_ID || strcmp(arg, "hang") != 0) {
        reply(fd_, in.unique, ENOENT, nullptr, 0);
        break;
      }
      fuse_entry_out out{};
      out.nodeid = 2;
      out.attr = attr_of(2);
      reply(fd_, in.unique, 0, &out, sizeof out);
      break;
    }
    case FUSE_OPEN:
    case FUSE_OPENDIR: {
      // Direct: a read waits for its own request, not for the page cache
      // (whose wait a fatal signal would end).
      fuse_open_out out{};
      out.open_flags = FOPEN_DIRECT_IO;
      reply(fd_, in.unique, 0, &out, sizeof out);
      break;
    }
    case FUSE_READ:      // the point of it all: never answered
    case FUSE_INTERRUPT: // nor is the plea to give it up
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET: break;
    case FUSE_FLUSH:
    case FUSE_RELEASE:
    case FUSE_RELEASEDIR: reply(fd_, in.unique, 0, nullptr, 0); break;
    default: reply(fd_, in.unique, ENOSYS, nullptr, 0); break;
    }
  }
}
