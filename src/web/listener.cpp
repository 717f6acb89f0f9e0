// Listening sockets: taking over the one socket systemd passes, or binding
// the entries of the listening option.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>

#include "web/web_internal.h"

static const char *const CANNOT_BIND = "Cannot bind to port";

static socklen_t address_length(const union socket_address *addr) {
  return addr->sa.sa_family == AF_INET6 ? sizeof(addr->sin6)
                                        : sizeof(addr->sin);
}

int open_listener(union socket_address *addr, int sock_type) {
  int on = 1;
  int sock;
  int passed = sd_listen_fds(0);
  if (passed >= 2) return -1; // the service serves through exactly one socket
  if (passed == 1) {
    sock = SD_LISTEN_FDS_START;
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
      close(sock);
      return -1;
    }
  } else {
    sock = socket(addr->sa.sa_family, sock_type | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        bind(sock, &addr->sa, address_length(addr)) != 0) {
      close(sock);
      return -1;
    }
  }
  if (sock_type != SOCK_DGRAM && listen(sock, 128) != 0) {
    close(sock);
    return -1;
  }
  fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
  // The passed socket was inherited without it; scripts must not get it.
  fcntl(sock, F_SETFD, fcntl(sock, F_GETFD) | FD_CLOEXEC);
  socklen_t len = sizeof(*addr);
  getsockname(sock, &addr->sa, &len);
  (void)setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return sock;
}

// A port is 1 to 5 decimal digits with a value of at most 65535.
static bool parse_port(const char *text, uint16_t *port) {
  size_t len = strlen(text);
  if (len == 0 || len > 5 || strspn(text, "0123456789") != len) return false;
  long value = strtol(text, nullptr, 10);
  if (value > 65535) return false;
  *port = (uint16_t)value;
  return true;
}

// Dotted IPv4, or a host name resolved to its first IPv4 address.
static bool parse_ipv4_host(const char *host, struct in_addr *out) {
  if (inet_pton(AF_INET, host, out) == 1) return true;
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  struct addrinfo *found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr)
    return false;
  *out = ((struct sockaddr_in *)found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

// "[tcp://|udp://][address:]port" into an IPv4 address and a socket type.
static bool parse_listen_entry(const char *entry, union socket_address *addr,
                               int *sock_type) {
  *sock_type = SOCK_STREAM;
  if (strncmp(entry, "tcp://", 6) == 0) {
    entry += 6;
  } else if (strncmp(entry, "udp://", 6) == 0) {
    entry += 6;
    *sock_type = SOCK_DGRAM;
  }
  memset(addr, 0, sizeof(*addr));
  addr->sin.sin_family = AF_INET;
  addr->sin.sin_addr.s_addr = htonl(INADDR_ANY);
  const char *colon = strrchr(entry, ':');
  const char *port_text = colon != nullptr ? colon + 1 : entry;
  uint16_t port;
  if (!parse_port(port_text, &port)) return false;
  addr->sin.sin_port = htons(port);
  if (colon != nullptr && colon != entry) {
    char host[256];
    size_t host_len = (size_t)(colon - entry);
    if (host_len >= sizeof(host)) return false;
    memcpy(host, entry, host_len);
    host[host_len] = '\0';
    if (!parse_ipv4_host(host, &addr->sin.sin_addr)) return false;
  }
  return true;
}

static bool wrap_listener(struct web_listener *l, int fd, int sock_type) {
  boost::system::error_code ec;
  bool v6 = l->local.sa.sa_family == AF_INET6;
  if (sock_type == SOCK_DGRAM) {
    l->datagram.emplace(l->server->ioc);
    l->datagram->assign(v6 ? net::ip::udp::v6() : net::ip::udp::v4(), fd, ec);
  } else {
    l->acceptor.emplace(l->server->ioc);
    l->acceptor->assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
  }
  return !ec;
}

struct web_listener *ns_bind(struct mg_server *server, const char *entry) {
  union socket_address addr;
  int sock_type;
  if (!parse_listen_entry(entry, &addr, &sock_type)) return nullptr;
  // Under socket activation every entry would name the one passed socket;
  // it is taken once, and a second entry is refused.
  if (sd_listen_fds(0) == 1 && server->took_passed_socket) return nullptr;
  int fd = open_listener(&addr, sock_type);
  if (fd < 0) return nullptr;
  if (fd == SD_LISTEN_FDS_START && sd_listen_fds(0) == 1)
    server->took_passed_socket = 1;
  web_listener *l = new web_listener();
  l->server = server;
  l->is_datagram = sock_type == SOCK_DGRAM;
  l->local = addr;
  l->node.owner = l;
  l->node.is_listening = 1;
  if (!wrap_listener(l, fd, sock_type)) {
    close(fd);
    delete l;
    return nullptr;
  }
  list_insert_head(server, &l->node);
  if (!l->is_datagram) {
    l->pause_timer.emplace(server->ioc);
    start_accepting(l);
  }
  return l;
}

const char *set_listening_port(struct mg_server *server, const char *entries) {
  const char *p = entries;
  while (*p != '\0') {
    const char *comma = strchr(p, ',');
    size_t len = comma != nullptr ? (size_t)(comma - p) : strlen(p);
    char entry[300];
    if (len >= sizeof(entry)) return CANNOT_BIND;
    memcpy(entry, p, len);
    entry[len] = '\0';
    if (ns_bind(server, entry) == nullptr) return CANNOT_BIND;
    if (comma == nullptr) break;
    p = comma + 1;
    if (*p == '\0') return CANNOT_BIND; // a trailing comma names an empty entry
  }
  return nullptr;
}

// Answers one waiting connection with `answer`: what the peer sent is read
// first and the connection is shut down for writing before it is closed, so
// that the peer gets the answer and not a reset.
static void turn_away(int fd, const char *answer) {
  char scratch[4096];
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 200) > 0) (void)recv(fd, scratch, sizeof scratch, 0);
  (void)send(fd, answer, strlen(answer), MSG_NOSIGNAL);
  shutdown(fd, SHUT_WR);
  for (int i = 0; i < 4 && poll(&p, 1, 50) > 0; i++)
    if (recv(fd, scratch, sizeof scratch, 0) <= 0) break;
  close(fd);
}

void mg_turn_away_waiting(const char *reason) {
  if (sd_listen_fds(0) != 1) return;
  char answer[1024];
  snprintf(answer, sizeof answer,
           "HTTP/1.1 503 Service Unavailable\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n"
           "Content-Length: %zu\r\nConnection: close\r\n\r\n%s",
           strlen(reason), reason);
  int fd0 = SD_LISTEN_FDS_START;
  fcntl(fd0, F_SETFL, fcntl(fd0, F_GETFL) | O_NONBLOCK);
  // Up to a screenful of connections: a browser opens a few at once.
  for (int i = 0; i < 64; i++) {
    int fd = accept4(fd0, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) break;
    turn_away(fd, answer);
  }
}
