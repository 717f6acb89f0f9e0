// Drives the web layer in-process: a server with a recording handler on a
// loopback port, and raw client sockets read while the server is polled
// (one thread, so every wait pumps mg_poll_server). Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "embedded_files.h"
#include "kelp_process.h"
#include "recorder.h"
#include "shell_programs.h"
#include "test_files.h"
#include "web/web.h"

namespace webtest {

struct Event {
  int ev;
  std::string uri;
  std::string query; // "<null>" when query_string was nullptr
  std::string method;
  std::string version;
  int is_websocket;
  std::string content;
  bool content_terminated; // a NUL right behind content_len bytes
  struct mg_connection *conn;
};

using Behaviour = std::function<int(struct mg_connection *, enum mg_event)>;

struct Harness;
inline Harness *current = nullptr;

// Owns a temporary directory with the recording fake of systemd-run
// (recorder.h) first on PATH, so the idle stop never reaches the real one.
struct Harness {
  struct mg_server *server = nullptr;
  int port = 0;
  std::string dir;
  std::string old_path;
  std::vector<Event> events;
  Behaviour behaviour; // default: answer /answer*, leave the rest

  Harness() {
    current = this;
    dir = make_test_dir("kelp-web-test");
    write_fake_program(dir, "systemd-run");
    const char *path = getenv("PATH");
    old_path = path != nullptr ? path : "/usr/bin:/bin";
    setenv("PATH", (dir + "/bin:" + old_path).c_str(), 1);
    server = mg_create_server(this, handler);
    const void *assets_begin, *assets_end; // as kelp declares them
    embedded_bounds(&assets_begin, &assets_end);
    mg_set_static_memory(server, assets_begin, assets_end);
    // kelp's own stop request, with no grace period.
    mg_set_idle_stop(server, 0, request_service_stop, nullptr);
  }

  ~Harness() {
    if (server != nullptr) mg_destroy_server(&server);
    setenv("PATH", old_path.c_str(), 1);
    remove_test_dir(dir);
    current = nullptr;
  }

  // Binds 127.0.0.1 on a free port; returns mg_set_option's result.
  const char *listen() {
    port = free_loopback_port();
    std::string entries = "127.0.0.1:" + std::to_string(port);
    return mg_set_option(server, "listening_port", entries.c_str());
  }

  void poll(int ms = 1) { mg_poll_server(server, ms); }

  // Polls until `done` holds or `timeout_ms` passes; returns `done()`.
  bool poll_until(const std::function<bool()> &done, int timeout_ms = 3000) {
    auto end = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(timeout_ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      poll(1);
    }
    return true;
  }

  int count(int ev) const {
    int n = 0;
    for (const Event &e : events)
      n += e.ev == ev;
    return n;
  }

  std::vector<const Event *> of(int ev) const {
    std::vector<const Event *> out;
    for (const Event &e : events)
      if (e.ev == ev) out.push_back(&e);
    return out;
  }

  // Calls of systemd-run so far (the idle stop's).
  std::vector<std::string> systemd_run_calls() const {
    return recorded_calls(dir + "/fakes/systemd-run.log");
  }
  int stop_calls() const { return (int)systemd_run_calls().size(); }
  // Exit status of the fake systemd-run from now on.
  void set_stop_status(int status) const {
    write_test_file(dir + "/fakes/systemd-run.status",
                    std::to_string(status) + "\n");
  }

  static int default_behaviour(struct mg_connection *conn, enum mg_event ev) {
    if (ev == MG_AUTH) return 1;
    if (ev == MG_REQUEST && !conn->is_websocket &&
        strncmp(conn->uri, "/answer", 7) == 0) {
      mg_send_header(conn, "Content-Type", "text/plain");
      mg_send_data(conn, "hello", 5);
      return 1;
    }
    return ev == MG_REQUEST && conn->is_websocket ? 1 : 0;
  }

  static int handler(struct mg_connection *conn, enum mg_event ev) {
    Harness *h = current;
    if (ev != MG_POLL) {
      Event e;
      e.ev = ev;
      e.uri = conn->uri != nullptr ? conn->uri : "";
      e.query = conn->query_string != nullptr ? conn->query_string : "<null>";
      e.method = conn->request_method != nullptr ? conn->request_method : "";
      e.version = conn->http_version != nullptr ? conn->http_version : "";
      e.is_websocket = conn->is_websocket;
      e.content_terminated = false;
      if (conn->content != nullptr) {
        e.content.assign(conn->content, conn->content_len);
        e.content_terminated = conn->content[conn->content_len] == '\0';
      }
      e.conn = conn;
      h->events.push_back(e);
    }
    if (h->behaviour) return h->behaviour(conn, ev);
    return default_behaviour(conn, ev);
  }
};

// A raw loopback client whose reads keep the in-process server polled.
struct Client {
  Harness *h;
  int fd = -1;
  std::string in; // received and not yet taken
  bool eof = false;

  explicit Client(Harness *harness, int rcvbuf = 0) : h(harness) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (rcvbuf > 0)
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)h->port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, (sockaddr *)&a, sizeof(a)); // completes on loopback
    struct pollfd p = {fd, POLLOUT, 0};
    ::poll(&p, 1, 2000);
  }
  ~Client() { close_now(); }

  void close_now() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  void send(const std::string &bytes) {
    size_t off = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (off < bytes.size() && std::chrono::steady_clock::now() < end) {
      ssize_t n =
          ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n > 0)
        off += (size_t)n;
      else if (n < 0 && errno != EAGAIN)
        break;
      else
        h->poll(1);
    }
  }

  void drain() {
    char buf[65536];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n > 0) {
        in.append(buf, (size_t)n);
        continue;
      }
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
        eof = true;
      return;
    }
  }

  bool wait_for(const std::function<bool()> &done, int timeout_ms = 3000) {
    return h->poll_until(
               [&] {
                 drain();
                 return done() || eof;
               },
               timeout_ms) &&
           done();
  }

  // Exactly n bytes (or whatever came before the time-out or close).
  std::string take(size_t n, int timeout_ms = 3000) {
    wait_for([&] { return in.size() >= n; }, timeout_ms);
    std::string out = in.substr(0, n);
    in.erase(0, out.size());
    return out;
  }

  // Up to and including `marker`.
  std::string take_through(const std::string &marker, int timeout_ms = 3000) {
    wait_for([&] { return in.find(marker) != std::string::npos; }, timeout_ms);
    size_t at = in.find(marker);
    size_t n = at == std::string::npos ? in.size() : at + marker.size();
    std::string out = in.substr(0, n);
    in.erase(0, n);
    return out;
  }

  bool closed_by_peer(int timeout_ms = 3000) {
    return h->poll_until(
        [&] {
          drain();
          return eof;
        },
        timeout_ms);
  }

  // Whole chunked answer: headers, then chunks up to the last one.
  std::string take_chunked_answer() {
    std::string out = take_through("\r\n\r\n");
    for (;;) {
      std::string size_line = take_through("\r\n");
      out += size_line;
      if (size_line.empty()) return out;
      size_t len = strtoul(size_line.c_str(), nullptr, 16);
      out += take(len + 2);
      if (len == 0) return out;
    }
  }
};

inline std::string get(const std::string &target,
                       const std::string &extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// --- WebSocket client side -------------------------------------------------

inline std::string ws_upgrade(const std::string &path, const std::string &host,
                              const std::string &extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n" +
         extra + "\r\n";
}

// A masked client frame, as browsers send them.
inline std::string ws_frame(const std::string &payload, int opcode = 1,
                            bool fin = true) {
  std::string f;
  f += (char)((fin ? 0x80 : 0) | opcode);
  size_t n = payload.size();
  if (n < 126) {
    f += (char)(0x80 | n);
  } else if (n < 65536) {
    f += (char)(0x80 | 126);
    f += (char)(n >> 8);
    f += (char)(n & 0xff);
  } else {
    f += (char)(0x80 | 127);
    for (int i = 7; i >= 0; i--)
      f += (char)((uint64_t)n >> (8 * i));
  }
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append((const char *)mask, 4);
  for (size_t i = 0; i < n; i++)
    f += (char)(payload[i] ^ mask[i % 4]);
  return f;
}

struct Frame {
  int first_byte = -1; // FIN, RSV and opcode
  bool masked = false;
  std::string header; // the frame's header bytes as sent
  std::string payload;
};

// Reads one server frame; first_byte stays -1 on time-out or close.
inline Frame read_frame(Client &c, int timeout_ms = 3000) {
  Frame f;
  std::string h = c.take(2, timeout_ms);
  if (h.size() < 2) return f;
  f.header = h;
  f.masked = (h[1] & 0x80) != 0;
  uint64_t len = (unsigned char)h[1] & 0x7f;
  if (len >= 126) {
    std::string ext = c.take(len == 126 ? 2 : 8, timeout_ms);
    f.header += ext;
    len = 0;
    for (unsigned char b : ext)
      len = (len << 8) | b;
  }
  f.payload = c.take((size_t)len, timeout_ms);
  if (f.payload.size() == len) f.first_byte = (unsigned char)h[0];
  return f;
}

// A client with a completed upgrade on `path`.
struct WsClient : Client {
  std::string handshake;
  WsClient(Harness *harness, const std::string &path = "/ws", int rcvbuf = 0)
      : Client(harness, rcvbuf) {
    send(ws_upgrade(path, "127.0.0.1:" + std::to_string(harness->port)));
    handshake = take_through("\r\n\r\n");
  }
  bool upgraded() const { return handshake.rfind("HTTP/1.1 101", 0) == 0; }
};

} // namespace webtest
