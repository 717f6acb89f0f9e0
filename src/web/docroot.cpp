// Files under the document root, for the paths the handler leaves alone.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "web/web_internal.h"

struct mime_entry {
  const char *extension;
  const char *type;
};

static const struct mime_entry mime_types[] = {
    {"html", "text/html"},
    {"css", "text/css"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"ico", "image/vnd.microsoft.icon"},
    {"svg", "image/svg+xml"},
    {"eot", "application/octet-stream"},
    {"ttf", "application/x-font-ttf"},
    {"woff", "application/font-woff"},
    {"woff2", "application/font-woff2"},
    {"txt", "text/plain"},
};

static const char *mime_type_for(const char *path) {
  const char *slash = strrchr(path, '/');
  const char *dot = strrchr(slash != nullptr ? slash : path, '.');
  if (dot != nullptr)
    for (const mime_entry &m : mime_types)
      if (strcasecmp(dot + 1, m.extension) == 0) return m.type;
  return "text/plain";
}

static void send_not_found(struct web_client *c) {
  call_handler(c, MG_HTTP_ERROR); // the layer sends its own page regardless
  queue_status_page(c, 404, false);
}

// The uri is already normalised: it starts with "/" and holds no "." or
// ".." segment and no backslash, so root + uri stays under the root.
void serve_document_root(struct web_client *c) {
  const std::string &root = c->server->document_root;
  if (root.empty()) {
    send_not_found(c);
    return;
  }
  std::string path = root + c->uri;
  // Non-blocking, so a FIFO planted under the root cannot stall the loop.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    send_not_found(c);
    return;
  }
  char header[256];
  int len = snprintf(header, sizeof(header),
                     "HTTP/1.1 200 OK\r\nContent-Type: %s\r\n"
                     "Content-Length: %lld\r\n\r\n",
                     mime_type_for(c->uri.c_str()), (long long)st.st_size);
  out_append(c, header, (size_t)len);
  if (c->head_only || st.st_size == 0) {
    close(fd);
    return;
  }
  out_append_file(c, fd, (long long)st.st_size); // streamed as the peer reads
}
