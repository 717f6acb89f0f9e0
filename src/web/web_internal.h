// The web layer's own records, shared by its files and hidden from the rest
// of kelp. One io_context on the main thread drives every socket; a pass of
// mg_poll_server runs what is ready, then sweeps deadlines, closes what was
// marked for closing and applies the idle stop.
#pragma once

#include <errno.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "web/web.h"

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using web_clock = std::chrono::steady_clock;

// Bounds that keep one bad peer from hurting the others.
enum {
  WEB_MAX_HEADER_BYTES = 8 * 1024,
  WEB_MAX_BODY_BYTES = 1024 * 1024,
  WEB_MAX_WS_MESSAGE = 64 * 1024,
  WEB_MAX_QUEUED_OUTPUT = 4 * 1024 * 1024,
  // All connections' queued output together, a shared buffer counted once:
  // past this the connection whose output would exceed it is closed (a
  // plain request gets 503 instead of its answer), so that pages and
  // clients that stop reading cannot take the memory of a small machine.
  WEB_OUTPUT_BUDGET = 64 * 1024 * 1024,
  // Above this much unsent output a plain connection stops reading further
  // (pipelined) requests until the peer has taken some of it.
  WEB_READ_PAUSE_OUTPUT = 256 * 1024,
};
constexpr auto WEB_IDLE_CLOSE = std::chrono::seconds(120);
constexpr auto WEB_PING_AFTER = std::chrono::seconds(6);
constexpr auto WEB_LINGER = std::chrono::seconds(2);
constexpr auto WEB_ACCEPT_PAUSE = std::chrono::milliseconds(100);
// After a stop was asked for, how long accepting stays paused before the
// server takes it that no stop is coming (systemd ends the service within
// milliseconds of the request) and serves the waiting connections.
constexpr auto WEB_STOP_WAIT = std::chrono::seconds(3);

union socket_address {
  struct sockaddr sa;
  struct sockaddr_in sin;
  struct sockaddr_in6 sin6;
  struct sockaddr_storage ss;
};

// One element of the server's connection list: a listener or a client.
struct web_node {
  struct web_node *prev;
  struct web_node *next;
  int is_listening;
  void *owner; // the web_listener or web_client holding this node
};

struct web_listener {
  struct web_node node = {};
  struct mg_server *server = nullptr;
  int is_datagram = 0;
  union socket_address local;
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::ip::udp::socket> datagram;
  std::optional<net::steady_timer> pause_timer; // back-off when out of fds
  bool armed = false;  // an accept (or its back-off) is outstanding
  bool paused = false; // accepting paused by the idle stop
};

// Where a plain HTTP answer stands. ANSWER_COMPLETE: a sized answer
// (mg_send_body) is queued whole and nothing may follow it.
enum answer_state { ANSWER_NONE, ANSWER_HEADERS, ANSWER_BODY, ANSWER_COMPLETE };

// A shared output buffer (buffer.cpp). `queued` counts the queues that
// hold it, for the output budget; only the web loop touches it.
struct mg_buffer {
  std::atomic<int> refs{1};
  int queued = 0;
  size_t len = 0;
  char *data = nullptr;
  void *adopted = nullptr; // freed with the buffer
};

// Outgoing bytes of one connection, in order: copies (kept in `bytes`),
// pieces of the static memory and of shared buffers (sent from where they
// are), and ranges of open files (sent with sendfile).
enum piece_kind { PIECE_COPY, PIECE_STATIC, PIECE_SHARED, PIECE_FILE };
struct out_piece {
  int kind;
  const char *data; // PIECE_STATIC, PIECE_SHARED: next byte to send
  size_t offset;    // PIECE_COPY: next byte's position in `bytes`
  size_t len;       // bytes still to send
  int fd;           // PIECE_FILE: the file
  long long file_offset;
  int owns_fd;           // closed once sent (document-root files)
  struct mg_buffer *buf; // PIECE_SHARED: the reference this piece holds
};
struct out_queue {
  std::string bytes;
  std::vector<out_piece> pieces;
  size_t next = 0;   // first piece not yet completely sent
  size_t sealed = 0; // pieces before this are never extended
  size_t total = 0;  // bytes of every kind, for pausing reads
  size_t held = 0;   // bytes kept in memory for it, for the connection's bound
  size_t copied = 0; // memory of `bytes` as counted in the output budget
};
// A place in a queue to go back to (the start of an answer).
struct queue_mark {
  size_t pieces, bytes, total, held;
};

// Where a client connection stands in its life, listed in the order it
// passes them. A plain connection reads and answers requests while open,
// may pause for its output to drain (and then read on, or begin the
// upgrade it read), and ends through the phases from CONN_FLUSHING on. A
// WebSocket (`ws` set) stays open until its handler asks to close
// (CONN_FLUSHING) or the connection ends.
enum client_phase {
  CONN_OPEN,            // reading requests or messages and answering them
  CONN_READ_PAUSED,     // waits for output to drain before the next request
  CONN_UPGRADE_WAITING, // an upgrade read while earlier answers go out
  CONN_FLUSHING,        // no more reading; close once output is out
  CONN_LINGERING,       // write side shut, draining input until EOF
  CONN_CLOSING,         // marked: closed in this pass's close phase
  CONN_CLOSED,          // socket closed, record out of the list
};

struct ws_state; // websocket_session.cpp
struct web_client;
void ws_free(struct web_client *c);

struct web_client {
  struct web_node node = {};
  struct mg_connection conn =
      {}; // the public record; conn.layer_private = this
  struct mg_server *server = nullptr;
  std::shared_ptr<web_client> self; // held while in the connection list
  enum client_phase phase = CONN_OPEN;
  mg_conn_id id = 0; // the server's name for it, never reused

  // The handler said the answer comes later (mg_defer_answer): nothing
  // more is read until mg_answer_done.
  bool answer_deferred = false;

  tcp::socket sock; // moved into the WebSocket stream on upgrade
  boost::beast::flat_buffer in;
  std::optional<http::request_parser<http::string_body>> parser;
  http::request<http::string_body> req; // kept for the WebSocket's life

  // NUL-terminated copies of the current request's fields.
  std::string method;
  std::string uri;
  std::string query;
  char version[16] = {};
  std::vector<char> header_copy; // "name\0value\0" pairs, built on demand
  bool header_copy_built = false;

  // Answer in progress on a plain connection.
  enum answer_state answer = ANSWER_NONE;
  int answer_status = 200;             // status line of the answer in progress
  struct queue_mark answer_start = {}; // where it began in out_pending
  bool head_only = false; // HEAD: status and headers, never body bytes
  bool keep_alive = false;

  // Outgoing bytes of a plain connection: one write in flight. The queue
  // calls `on_drained`, set by the connection's owner, whenever it finds
  // nothing left to send.
  struct out_queue out_pending;
  struct out_queue out_flight;
  bool writing = false;
  void (*on_drained)(struct web_client *c) = nullptr;

  web_clock::time_point last_activity;
  web_clock::time_point linger_until;
  web_clock::time_point last_ping;

  struct ws_state *ws = nullptr; // set once an upgrade has begun

  explicit web_client(net::io_context &ioc) : sock(ioc) {}
  ~web_client() { ws_free(this); }
};

struct mg_server {
  net::io_context ioc; // first member: destroyed last
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  mg_handler_t handler;
  void *server_data;
  struct web_node *head; // newest first; listeners were added first
  std::string document_root;
  uintptr_t static_begin = 0; // mg_set_static_memory's range
  uintptr_t static_end = 0;
  int took_passed_socket;
  // The idle stop (idle_stop.cpp): the program's request, the grace period,
  // since when nothing but the listener is left, and when a stop was asked.
  // A request under way is waited for without holding the loop: `pending`
  // until its answer; `answered` when that answer came during a pass (not
  // inside the call that made the request), so that pass makes no other.
  void (*idle_request)(void *data, mg_idle_answer_fn answer,
                       void *token) = nullptr;
  void *idle_data = nullptr;
  web_clock::duration idle_grace{};
  std::optional<web_clock::time_point> lone_since;
  std::optional<web_clock::time_point> stop_asked_at;
  bool idle_pending = false;
  bool idle_requesting = false; // inside idle_request
  bool idle_answered = false;
  std::vector<char> scratch; // lingering reads land here
  // WebSocket connections with frames queued in this pass, written once
  // the pass's handlers (or the tick) are done.
  std::vector<std::shared_ptr<web_client>> ws_flush_list;
  int ws_flush_posted = 0;
  std::vector<std::shared_ptr<struct web_fd_watch>> fd_watches;
  size_t queued_output = 0; // against WEB_OUTPUT_BUDGET
  size_t queued_peak = 0;   // its highest since the heaps were last trimmed
  // Open client connections by id, for work that comes back later.
  std::unordered_map<mg_conn_id, struct web_client *> clients_by_id;
  mg_conn_id last_id = 0;
  std::unordered_map<mg_timer_id, std::shared_ptr<net::steady_timer>> timers;
  mg_timer_id last_timer = 0;
  bool going_away = false;
};

// Connection list (server.cpp).
void list_insert_head(struct mg_server *server, struct web_node *node);
void list_remove(struct mg_server *server, struct web_node *node);
void start_accepting(struct web_listener *listener);
// Every stream listener stops or resumes accepting; while paused, new
// connections wait in the socket's queue.
void pause_accepting(struct mg_server *server);
void resume_accepting(struct mg_server *server);
// Marks the connection for this pass's close phase.
void mark_closing(struct web_client *c);
// Stops reading: the connection closes once its output is out.
void close_after_output(struct web_client *c);
// Closing or closed: nothing more is read, written or handed on.
static inline bool client_ending(const struct web_client *c) {
  return c->phase >= CONN_CLOSING;
}
static inline web_client *client_of(const struct mg_connection *conn) {
  return static_cast<web_client *>(conn->layer_private);
}
// What the result of a send on a non-blocking socket means for the loop
// around it.
enum send_outcome { SEND_DONE, SEND_RETRY, SEND_WAIT, SEND_BROKEN };
static inline int send_outcome_of(ssize_t sent) {
  if (sent > 0) return SEND_DONE;
  if (sent < 0 && errno == EINTR) return SEND_RETRY;
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return SEND_WAIT;
  return SEND_BROKEN;
}

// A completion handler for a read, a write or a wait on a client
// connection: goes on with `next` unless the connection has gone meanwhile
// or the operation failed, which ends the connection.
static inline auto then(struct web_client *c,
                        void (*next)(struct web_client *)) {
  return [self = c->self, next](boost::system::error_code ec, auto...) {
    web_client *cl = self.get();
    if (cl->phase == CONN_CLOSED) return;
    if (ec)
      mark_closing(cl);
    else
      next(cl);
  };
}
static inline int call_handler(struct web_client *c, enum mg_event ev) {
  return c->server->handler(&c->conn, ev);
}

// Listeners (listener.cpp).
const char *set_listening_port(struct mg_server *server, const char *entries);
int open_listener(union socket_address *addr, int sock_type);
struct web_listener *ns_bind(struct mg_server *server, const char *entry);

// Process user (options.cpp).
const char *switch_to_user(const char *user);

// Descriptors watched for the rest of kelp (fd_watch.cpp).
void release_fd_watches(struct mg_server *server);

// Idle stop (idle_stop.cpp).
void apply_idle_stop(struct mg_server *server);

// Plain HTTP (http_session.cpp).
void http_start(struct web_client *c);
// Ends the answer that the handler gave to an upgrade request in place of
// the handshake, and closes the connection once it is out.
void http_refuse_upgrade(struct web_client *c);
// Queues the layer's own page for `status`, "NNN Reason" and a line end,
// sized, with "Connection: close" when `closing`.
void queue_status_page(struct web_client *c, int status, bool closing);
// Answers with that page and closes the connection once it is out.
void send_error_page(struct web_client *c, int status);

// The output budget (buffer.cpp): what queuing a shared buffer adds to it,
// whether `more` bytes still fit, and the queue references that count.
size_t budget_cost_of_shared(const struct mg_buffer *buf);
bool output_budget_allows(const struct mg_server *server, size_t more);
void budget_take_shared(struct mg_server *server, struct mg_buffer *buf);
void budget_drop_shared(struct mg_server *server, struct mg_buffer *buf);
// Notes a change of the queued output; gives freed memory back to the
// system once a load has passed.
void budget_settle(struct mg_server *server);

// Outgoing queues (output.cpp). The queue_ functions work on any queue and
// keep the server's budget count; queue_send sends what the socket takes
// and returns SEND_DONE once all is out, SEND_WAIT or SEND_BROKEN.
void queue_copy(struct mg_server *server, struct out_queue *q, const char *data,
                size_t len);
void queue_static(struct out_queue *q, const char *data, size_t len);
void queue_shared(struct mg_server *server, struct out_queue *q,
                  struct mg_buffer *buf);
void queue_file(struct out_queue *q, int fd, long long size);
struct queue_mark queue_mark_here(struct out_queue *q);
void queue_truncate(struct mg_server *server, struct out_queue *q,
                    const struct queue_mark &mark);
void queue_clear(struct mg_server *server, struct out_queue *q);
// As queue_clear, and gives all the queue's memory back (the connection
// ends).
void queue_release(struct mg_server *server, struct out_queue *q);
// What queuing a copy of `len` bytes adds to the budget: the growth of the
// queue's copy area, if it must grow.
size_t queue_copy_cost(const struct out_queue *q, size_t len);
int queue_send(int sock, struct out_queue *q, bool *sent_any);
bool in_static_memory(const struct mg_server *server, const char *data,
                      size_t len);

// The queue of a plain connection, within its bound.
void out_append(struct web_client *c, const char *data, size_t len);
void out_append_static(struct web_client *c, const char *data, size_t len);
void out_append_shared(struct web_client *c, struct mg_buffer *buf);
void out_append_file(struct web_client *c, int fd, long long size);
void out_release(struct web_client *c);
// Starts sending what is queued unless a write is in flight already; with
// nothing to send, tells the owner through `on_drained`.
void out_kick(struct web_client *c);
size_t out_queued(const struct web_client *c);

// Document root (docroot.cpp).
void serve_document_root(struct web_client *c);

// WebSocket (websocket_session.cpp).
void ws_begin(struct web_client *c);
void ws_sweep(struct web_client *c, web_clock::time_point now);
void ws_close(struct web_client *c);
// Times a write began while another was under way on the same WebSocket
// (never, while the one-write rule holds).
size_t ws_overlapping_writes(void);
// Queues the close frame 1001 and closes once everything is out.
void ws_going_away(struct web_client *c);
