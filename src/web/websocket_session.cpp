// WebSocket connections: the upgrade, incoming messages, the outgoing
// queue with one write in flight, and keep-alive pings.
#include <deque>

#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket.hpp>

#include "web/web_internal.h"

namespace websocket = boost::beast::websocket;

struct ws_item {
  std::string bytes;
  int opcode; // WEBSOCKET_OPCODE_TEXT, 2 for binary, 9 for our ping
};

enum { OPCODE_BINARY = 2, OPCODE_PING = 9 };

struct ws_state {
  websocket::stream<tcp::socket> stream;
  boost::beast::flat_buffer in;
  std::deque<ws_item> queue;
  size_t queued_bytes = 0;
  int writing = 0;
  int established = 0;
  explicit ws_state(tcp::socket &&sock) : stream(std::move(sock)) {}
};

void ws_free(struct web_client *c) {
  delete c->ws;
  c->ws = nullptr;
}

void ws_close(struct web_client *c) {
  boost::system::error_code ignored;
  c->ws->stream.next_layer().close(ignored);
}

// A page may only open a WebSocket to the host it was loaded from: an
// Origin naming another host:port than the Host header is refused, so a
// foreign web site cannot drive the appliance through a visitor's browser.
// Clients that send no Origin (not browsers) are let in.
static bool origin_allowed(const http::request<http::string_body> &req) {
  auto origin = req.find(http::field::origin);
  if (origin == req.end())
    return true;
  boost::beast::string_view value = origin->value();
  size_t scheme_end = value.find("://");
  if (scheme_end == boost::beast::string_view::npos)
    return false;
  boost::beast::string_view authority = value.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find('/'));
  auto host = req.find(http::field::host);
  return host != req.end() && !authority.empty() &&
         boost::beast::iequals(authority, host->value());
}

static void ws_kick(struct web_client *c);

static void on_written(struct web_client *c, boost::system::error_code ec) {
  ws_state *ws = c->ws;
  ws->writing = 0;
  if (c->closed)
    return;
  ws_item done = std::move(ws->queue.front());
  ws->queue.pop_front();
  ws->queued_bytes -= done.bytes.size();
  if (ec) {
    mark_closing(c);
    return;
  }
  // Our own pings are not traffic: a peer that never answers them must
  // still reach the idle limit.
  if (done.opcode != OPCODE_PING)
    c->last_activity = web_clock::now();
  ws_kick(c);
}

static void ws_kick(struct web_client *c) {
  ws_state *ws = c->ws;
  if (c->closed || c->closing || !ws->established || ws->writing)
    return;
  if (ws->queue.empty()) {
    if (c->close_after_flush)
      mark_closing(c);
    return;
  }
  ws_item &item = ws->queue.front();
  ws->writing = 1;
  std::shared_ptr<web_client> self = c->self;
  auto done = [self](boost::system::error_code ec, size_t = 0) {
    on_written(self.get(), ec);
  };
  if (item.opcode == OPCODE_PING) {
    ws->stream.async_ping({}, [done](boost::system::error_code ec) { done(ec); });
    return;
  }
  ws->stream.binary(item.opcode == OPCODE_BINARY);
  ws->stream.async_write(net::buffer(item.bytes), done);
}

static void ws_read(struct web_client *c);

// Delivers one message with a NUL behind it: flat_buffer's spare room
// holds the terminator, so the payload bytes stay untouched.
static void on_message(struct web_client *c, boost::system::error_code ec) {
  if (c->closed)
    return;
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
      c->close_after_flush = 1;
      ws_kick(c);
      return;
    }
  }
  ws_read(c);
}

static void ws_read(struct web_client *c) {
  if (c->closed || c->closing)
    return;
  std::shared_ptr<web_client> self = c->self;
  c->ws->stream.async_read(c->ws->in,
                           [self](boost::system::error_code ec, size_t) {
                             on_message(self.get(), ec);
                           });
}

static void on_accepted(struct web_client *c, boost::system::error_code ec) {
  if (c->closed)
    return;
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
  websocket::stream<tcp::socket> &s = c->ws->stream;
  websocket::stream_base::timeout no_timeouts{};
  no_timeouts.handshake_timeout = websocket::stream_base::none();
  no_timeouts.idle_timeout = websocket::stream_base::none();
  no_timeouts.keep_alive_pings = false;
  s.set_option(no_timeouts); // the layer's own sweep keeps the deadlines
  s.auto_fragment(false);    // every message goes out as one frame
  s.read_message_max(WEB_MAX_WS_MESSAGE);
  s.text(true);
  // Pongs (and pings) from the page are traffic too.
  s.control_callback([c](websocket::frame_type, boost::beast::string_view) {
    c->last_activity = web_clock::now();
  });
}

void ws_begin(struct web_client *c) {
  if (!origin_allowed(c->req)) {
    send_error_page(c, 403, "Forbidden");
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
  if (ws->established && !ws->writing && ws->queue.empty() &&
      now - c->last_activity >= WEB_PING_AFTER &&
      now - c->last_ping >= WEB_PING_AFTER) {
    ws->queue.push_back(ws_item{std::string(), OPCODE_PING});
    c->last_ping = now;
  }
  ws_kick(c);
}

size_t mg_websocket_write(struct mg_connection *conn, int opcode,
                          const char *data, size_t data_len) {
  web_client *c = client_of(conn);
  if (c->ws == nullptr || !c->conn.is_websocket || c->closing || c->closed)
    return 0;
  if (opcode != WEBSOCKET_OPCODE_TEXT && opcode != OPCODE_BINARY)
    return 0;
  ws_state *ws = c->ws;
  if (ws->queued_bytes + data_len > WEB_MAX_QUEUED_OUTPUT) {
    mark_closing(c); // it stopped reading
    return 0;
  }
  ws->queue.push_back(ws_item{std::string(data, data_len), opcode});
  ws->queued_bytes += data_len;
  ws_kick(c);
  return data_len;
}
