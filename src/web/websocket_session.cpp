// WebSocket connections: the upgrade, incoming messages, the outgoing
// queue with one write in flight, and keep-alive pings.
#include <assert.h>
#include <ctype.h>
#include <errno.h>
#include <sys/socket.h>

#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket.hpp>

#include "web/web_internal.h"

namespace websocket = boost::beast::websocket;

enum {
  OPCODE_BINARY = 2,
  OPCODE_CLOSE = 8,
  OPCODE_PING = 9,
  FRAME_HEADER_MAX = 10,
};

// Outgoing frames are framed here and written straight to the socket, so
// that every frame queued for a page while a pass runs (a push's state,
// song, queue notice and outputs) leaves in one write. Beast still reads
// the page's frames, and answers its pings and its close with writes of
// its own; this wrapper around the socket sees those writes and keeps them
// and ours from ever interleaving: one write in flight, whoever's it is.
// Beast writes one frame at a time, so at most one of its writes ever
// waits for ours; both rules are checked where a write starts.
struct ws_socket {
  struct deferred_write {
    virtual ~deferred_write() = default;
    virtual void start() = 0;
  };

  tcp::socket sock;
  struct web_client *owner = nullptr;
  int beast_writing = 0;
  std::unique_ptr<deferred_write> deferred; // Beast's write, waiting for ours

  using executor_type = tcp::socket::executor_type;
  explicit ws_socket(tcp::socket &&s) : sock(std::move(s)) {}
  executor_type get_executor() { return sock.get_executor(); }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers &buffers, Handler &&handler) {
    sock.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers &buffers, Handler &&handler);
  template <class Buffers, class Handler>
  void start_beast_write(const Buffers &buffers, Handler &&handler);
};

struct ws_state {
  websocket::stream<ws_socket> stream;
  boost::beast::flat_buffer in;
  struct out_queue pending; // whole frames queued since the last write began
  struct out_queue flight;  // the frames of the write in flight
  int pending_has_data = 0; // more than our own pings: counts as traffic
  int flight_has_data = 0;
  int writing = 0;      // our write in flight
  int flush_listed = 0; // in the server's list of queues to write
  int established = 0;
  int read_paused = 0;  // mg_pause_reading
  int read_skipped = 0; // a read was due while paused
  explicit ws_state(tcp::socket &&sock) : stream(std::move(sock)) {}
};

static void ws_kick(struct web_client *c);

static size_t overlapping_writes = 0;

size_t ws_overlapping_writes(void) { return overlapping_writes; }

// A write begins while another is under way, or a second Beast write
// would wait: frames could interleave on the wire. Never meant to happen.
static void note_overlapping_write(void) {
  overlapping_writes++;
  assert(!"overlapping WebSocket writes");
}

template <class Buffers, class Handler>
void ws_socket::async_write_some(const Buffers &buffers, Handler &&handler) {
  if (owner != nullptr && owner->ws != nullptr && owner->ws->writing) {
    if (deferred) note_overlapping_write();
    struct later : deferred_write {
      ws_socket *s;
      Buffers b;
      std::decay_t<Handler> h;
      later(ws_socket *s_, const Buffers &b_, Handler &&h_)
          : s(s_), b(b_), h(std::forward<Handler>(h_)) {}
      void start() override { s->start_beast_write(b, std::move(h)); }
    };
    deferred.reset(new later(this, buffers, std::forward<Handler>(handler)));
    return;
  }
  start_beast_write(buffers, std::forward<Handler>(handler));
}

template <class Buffers, class Handler>
void ws_socket::start_beast_write(const Buffers &buffers, Handler &&handler) {
  if (beast_writing > 0 ||
      (owner != nullptr && owner->ws != nullptr && owner->ws->writing))
    note_overlapping_write();
  beast_writing++;
  sock.async_write_some(
      buffers,
      [this, h = std::decay_t<Handler>(std::forward<Handler>(handler))](
          boost::system::error_code ec, size_t n) mutable {
        beast_writing--;
        // A connection still in the list outlives any handler (closing
        // happens only between handlers); a closed one may not.
        web_client *c = owner;
        bool open = c->phase != CONN_CLOSED;
        std::move(h)(ec, n);
        // Beast goes on at once within its handler when it has more to
        // write; only when it has stopped may our frames go.
        if (open && beast_writing == 0) ws_kick(c);
      });
}

// Beast closes the socket through these after a close handshake or a
// failed read.
template <class Handler>
static void async_teardown(boost::beast::role_type role, ws_socket &s,
                           Handler &&handler) {
  websocket::async_teardown(role, s.sock, std::forward<Handler>(handler));
}

static void beast_close_socket(ws_socket &s) {
  boost::system::error_code ignored;
  s.sock.close(ignored);
}

void ws_free(struct web_client *c) {
  delete c->ws;
  c->ws = nullptr;
}

void ws_close(struct web_client *c) {
  ws_state *ws = c->ws;
  ws->writing = 0; // nothing more of ours goes out
  queue_release(c->server, &ws->flight);
  queue_release(c->server, &ws->pending);
  ws_socket &sock = ws->stream.next_layer();
  boost::system::error_code ignored;
  sock.sock.close(ignored);
  // A Beast write still waiting for ours holds the connection through its
  // handler: let it fail on the closed socket so that it lets go.
  if (sock.deferred) {
    std::unique_ptr<ws_socket::deferred_write> beast_turn =
        std::move(sock.deferred);
    beast_turn->start();
  }
}

// A page may only open a WebSocket to the host it was loaded from: an
// Origin naming another host:port than the Host header is refused, so a
// foreign web site cannot drive the appliance through a visitor's browser.
// Clients that send no Origin (not browsers) are let in.
static bool origin_allowed(const http::request<http::string_body> &req) {
  auto origin = req.find(http::field::origin);
  if (origin == req.end()) return true;
  boost::beast::string_view value = origin->value();
  size_t scheme_end = value.find("://");
  if (scheme_end == boost::beast::string_view::npos) return false;
  boost::beast::string_view authority = value.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find('/'));
  auto host = req.find(http::field::host);
  return host != req.end() && !authority.empty() &&
         boost::beast::iequals(authority, host->value());
}

bool mg_origin_allowed(const struct mg_connection *conn) {
  return origin_allowed(client_of(conn)->req);
}

// --- writing -------------------------------------------------------------

// The frame's header, for a payload of `len` bytes.
static size_t frame_header(unsigned char head[10], int opcode, size_t len) {
  size_t n = 0;
  head[n++] = (unsigned char)(0x80 | opcode); // FIN: always whole messages
  if (len < 126) {
    head[n++] = (unsigned char)len;
  } else if (len <= 0xffff) {
    head[n++] = 126;
    head[n++] = (unsigned char)(len >> 8);
    head[n++] = (unsigned char)len;
  } else {
    head[n++] = 127;
    for (int shift = 56; shift >= 0; shift -= 8)
      head[n++] = (unsigned char)((unsigned long long)len >> shift);
  }
  return n;
}

static void append_frame_header(struct web_client *c, int opcode, size_t len) {
  unsigned char head[10];
  size_t n = frame_header(head, opcode, len);
  queue_copy(c->server, &c->ws->pending, reinterpret_cast<const char *>(head),
             n);
}

// Memory this connection keeps for its unsent frames.
static size_t ws_queued(const ws_state *ws) {
  return ws->pending.held + ws->flight.held;
}

static void ws_pump(struct web_client *c);

static void wait_writable(struct web_client *c) {
  c->ws->stream.next_layer().sock.async_wait(tcp::socket::wait_write,
                                             then(c, ws_pump));
}

static void on_flight_done(struct web_client *c) {
  ws_state *ws = c->ws;
  ws->writing = 0;
  // Our own pings are not traffic: a peer that never answers them must
  // still reach the idle limit.
  if (ws->flight_has_data) c->last_activity = web_clock::now();
  queue_clear(c->server, &ws->flight);
  ws_socket &sock = ws->stream.next_layer();
  if (sock.deferred) {
    std::unique_ptr<ws_socket::deferred_write> beast_turn =
        std::move(sock.deferred);
    beast_turn->start();
    return;
  }
  ws_kick(c);
}

static void ws_pump(struct web_client *c) {
  ws_state *ws = c->ws;
  bool sent_any = false;
  switch (queue_send(ws->stream.next_layer().sock.native_handle(), &ws->flight,
                     &sent_any)) {
  case SEND_WAIT: wait_writable(c); return;
  case SEND_BROKEN: mark_closing(c); return;
  default: on_flight_done(c);
  }
}

// Starts writing everything queued, in one write, unless a write (ours or
// Beast's) is already under way: its end comes back here.
static void ws_kick(struct web_client *c) {
  ws_state *ws = c->ws;
  if (client_ending(c) || !ws->established || ws->writing ||
      ws->stream.next_layer().beast_writing > 0)
    return;
  if (ws->pending.total == 0) {
    if (c->phase == CONN_FLUSHING) mark_closing(c);
    return;
  }
  if (ws->stream.next_layer().beast_writing > 0) note_overlapping_write();
  std::swap(ws->flight, ws->pending); // both keep their capacity
  ws->flight_has_data = ws->pending_has_data;
  ws->pending_has_data = 0;
  ws->writing = 1;
  ws_pump(c);
}

// Frames queued within one pass of handlers (or one tick) are written
// together once that work is done: one post per server, not per page.
static void flush_queues(struct mg_server *server) {
  server->ws_flush_posted = 0;
  std::vector<std::shared_ptr<web_client>> listed;
  listed.swap(server->ws_flush_list);
  for (std::shared_ptr<web_client> &c : listed) {
    if (c->ws == nullptr) continue;
    c->ws->flush_listed = 0;
    ws_kick(c.get());
  }
  listed.clear();
  if (server->ws_flush_list.empty())
    listed.swap(server->ws_flush_list); // keep the capacity
}

static void list_for_flush(struct web_client *c) {
  if (c->ws->flush_listed) return;
  c->ws->flush_listed = 1;
  mg_server *server = c->server;
  server->ws_flush_list.push_back(c->self);
  if (!server->ws_flush_posted) {
    server->ws_flush_posted = 1;
    net::post(server->ioc, [server] { flush_queues(server); });
  }
}

static void ws_read(struct web_client *c);

// Delivers one message with a NUL behind it: flat_buffer's spare room
// holds the terminator, so the payload bytes stay untouched.
static void on_message(struct web_client *c, boost::system::error_code ec) {
  if (c->phase == CONN_CLOSED) return;
  if (ec) {
    mark_closing(c); // peer closed, protocol error, or message too big
    return;
  }
  c->last_activity = web_clock::now();
  boost::beast::flat_buffer &in = c->ws->in;
  size_t len = in.size();
  if (len > 0) { // empty messages carry no command
    in.prepare(1);
    char *payload = static_cast<char *>(in.data().data());
    payload[len] = '\0';
    c->conn.content = payload;
    c->conn.content_len = len;
    int keep = call_handler(c, MG_REQUEST);
    c->conn.content = nullptr;
    c->conn.content_len = 0;
    in.consume(len);
    if (!keep) {
      close_after_output(c);
      ws_kick(c);
      return;
    }
  }
  ws_read(c);
}

static void ws_read(struct web_client *c) {
  if (client_ending(c)) return;
  if (c->ws->read_paused) {
    c->ws->read_skipped = 1;
    return;
  }
  std::shared_ptr<web_client> self = c->self;
  c->ws->stream.async_read(c->ws->in,
                           [self](boost::system::error_code ec, size_t) {
                             on_message(self.get(), ec);
                           });
}

static void on_accepted(struct web_client *c, boost::system::error_code ec) {
  if (c->phase == CONN_CLOSED) return;
  if (ec) {
    mark_closing(c);
    return;
  }
  c->last_activity = web_clock::now();
  c->last_ping = c->last_activity;
  c->ws->established = 1;
  c->conn.is_websocket = 1;
  call_handler(c, MG_WS_CONNECT);
  ws_read(c);
  ws_kick(c);
}

static void configure_stream(struct web_client *c) {
  websocket::stream<ws_socket> &s = c->ws->stream;
  websocket::stream_base::timeout no_timeouts{};
  no_timeouts.handshake_timeout = websocket::stream_base::none();
  no_timeouts.idle_timeout = websocket::stream_base::none();
  no_timeouts.keep_alive_pings = false;
  s.set_option(no_timeouts); // the layer's own sweep keeps the deadlines
  s.read_message_max(WEB_MAX_WS_MESSAGE);
  // Pongs (and pings) from the page are traffic too.
  s.control_callback([c](websocket::frame_type, boost::beast::string_view) {
    c->last_activity = web_clock::now();
  });
}

// The key is 16 random bytes in base64: 22 characters and "==".
static bool key_well_formed(const http::request<http::string_body> &req) {
  auto key = req.find(http::field::sec_websocket_key);
  if (key == req.end()) return false;
  boost::beast::string_view value = key->value();
  if (value.size() != 24 || value.substr(22) != "==") return false;
  for (size_t i = 0; i < 22; i++) {
    unsigned char ch = (unsigned char)value[i];
    if (!isalnum(ch) && ch != '+' && ch != '/') return false;
  }
  return true;
}

void ws_begin(struct web_client *c) {
  if (!key_well_formed(c->req)) {
    send_error_page(c, 400);
    return;
  }
  if (!origin_allowed(c->req)) {
    send_error_page(c, 403);
    return;
  }
  // 0 asks the layer to complete the handshake; otherwise the handler has
  // answered the request itself (a refusal) and no WebSocket comes of it.
  c->answer = ANSWER_NONE;
  if (call_handler(c, MG_WS_HANDSHAKE) != 0) {
    http_refuse_upgrade(c);
    return;
  }
  c->ws = new ws_state(std::move(c->sock));
  c->ws->stream.next_layer().owner = c;
  c->in.clear(); // the HTTP read buffer is not used again
  c->in.shrink_to_fit();
  configure_stream(c);
  std::shared_ptr<web_client> self = c->self;
  c->ws->stream.async_accept(c->req, [self](boost::system::error_code ec) {
    on_accepted(self.get(), ec);
  });
}

void ws_sweep(struct web_client *c, web_clock::time_point now) {
  ws_state *ws = c->ws;
  if (ws->established && !ws->writing && ws->pending.total == 0 &&
      now - c->last_activity >= WEB_PING_AFTER &&
      now - c->last_ping >= WEB_PING_AFTER) {
    append_frame_header(c, OPCODE_PING, 0);
    c->last_ping = now;
  }
  ws_kick(c);
}

// The connection that may take a frame of `len` more bytes in memory, of
// which `budget_cost` count against the output budget; nullptr when it
// cannot. A page that stopped reading, or one whose frame the budget cannot
// take, is closed: its page reconnects and starts afresh.
static web_client *ws_writable(struct mg_connection *conn, int opcode,
                               size_t len, size_t budget_cost) {
  web_client *c = client_of(conn);
  // Nothing may follow a close frame, nor a closing connection's last frames.
  if (c->ws == nullptr || !c->conn.is_websocket || c->phase >= CONN_FLUSHING)
    return nullptr;
  if (opcode != WEBSOCKET_OPCODE_TEXT && opcode != OPCODE_BINARY)
    return nullptr;
  if (ws_queued(c->ws) + len > WEB_MAX_QUEUED_OUTPUT ||
      !output_budget_allows(c->server, budget_cost)) {
    mark_closing(c);
    return nullptr;
  }
  return c;
}

size_t mg_websocket_write(struct mg_connection *conn, int opcode,
                          const char *data, size_t data_len) {
  web_client *c = client_of(conn);
  if (c->ws == nullptr) return 0;
  c = ws_writable(
      conn, opcode, data_len,
      queue_copy_cost(&c->ws->pending, FRAME_HEADER_MAX + data_len));
  if (c == nullptr) return 0;
  append_frame_header(c, opcode, data_len);
  queue_copy(c->server, &c->ws->pending, data, data_len);
  c->ws->pending_has_data = 1;
  list_for_flush(c);
  return data_len;
}

size_t mg_websocket_write_buffer(struct mg_connection *conn, int opcode,
                                 struct mg_buffer *buf) {
  web_client *c = client_of(conn);
  if (c->ws == nullptr) return 0;
  c = ws_writable(conn, opcode, buf->len,
                  queue_copy_cost(&c->ws->pending, FRAME_HEADER_MAX) +
                      budget_cost_of_shared(buf));
  if (c == nullptr) return 0;
  append_frame_header(c, opcode, buf->len);
  queue_shared(c->server, &c->ws->pending, buf);
  c->ws->pending_has_data = 1;
  list_for_flush(c);
  return buf->len;
}

void ws_going_away(struct web_client *c) {
  ws_state *ws = c->ws;
  if (!ws->established) {
    mark_closing(c); // no frame can be sent before the handshake's end
    return;
  }
  static const char going_away[2] = {(char)(1001 >> 8), (char)(1001 & 0xff)};
  append_frame_header(c, OPCODE_CLOSE, sizeof going_away);
  queue_copy(c->server, &ws->pending, going_away, sizeof going_away);
  close_after_output(c);
  list_for_flush(c);
}

void mg_pause_reading(struct mg_connection *conn, bool pause) {
  web_client *c = client_of(conn);
  ws_state *ws = c->ws;
  if (ws == nullptr) return;
  ws->read_paused = pause ? 1 : 0;
  if (!pause && ws->read_skipped) {
    ws->read_skipped = 0;
    ws_read(c);
  }
}
