// Descriptors of the rest of kelp watched by the web layer's io_context,
// so that the one loop notices them without waiting on them itself.
#include <boost/asio/posix/stream_descriptor.hpp>

#include "web/web_internal.h"

struct web_fd_watch {
  net::posix::stream_descriptor descriptor;
  void (*on_readable)(void *) = nullptr;
  void *data = nullptr;
  int waiting = 0;
  explicit web_fd_watch(net::io_context &ioc) : descriptor(ioc) {}
};

static std::shared_ptr<web_fd_watch> find_watch(struct mg_server *server,
                                                int fd) {
  for (std::shared_ptr<web_fd_watch> &w : server->fd_watches)
    if (w->descriptor.native_handle() == fd) return w;
  return nullptr;
}

int mg_watch_fd(struct mg_server *server, int fd, void (*on_readable)(void *),
                void *data) {
  std::shared_ptr<web_fd_watch> w = find_watch(server, fd);
  if (w == nullptr) {
    w = std::make_shared<web_fd_watch>(server->ioc);
    boost::system::error_code ec;
    w->descriptor.assign(fd, ec);
    if (ec) return -1; // the reactor refused it
    server->fd_watches.push_back(w);
  }
  w->on_readable = on_readable;
  w->data = data;
  if (w->waiting) return 0;
  w->waiting = 1;
  w->descriptor.async_wait(net::posix::descriptor_base::wait_read,
                           [w](boost::system::error_code ec) {
                             w->waiting = 0;
                             // Unwatched meanwhile: its owner has moved on.
                             if (ec == net::error::operation_aborted ||
                                 !w->descriptor.is_open())
                               return;
                             w->on_readable(w->data);
                           });
  return 0;
}

void mg_unwatch_fd(struct mg_server *server, int fd) {
  for (size_t i = 0; i < server->fd_watches.size(); i++) {
    std::shared_ptr<web_fd_watch> w = server->fd_watches[i];
    if (w->descriptor.native_handle() != fd) continue;
    w->descriptor.release(); // cancels the wait, leaves the fd open
    server->fd_watches.erase(server->fd_watches.begin() + (long)i);
    return;
  }
}

void release_fd_watches(struct mg_server *server) {
  for (std::shared_ptr<web_fd_watch> &w : server->fd_watches)
    w->descriptor.release();
  server->fd_watches.clear();
}
