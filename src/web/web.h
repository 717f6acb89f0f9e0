// The web layer: a small event-driven HTTP/1.1 and WebSocket server on one
// thread, the loop (the thread that calls mg_poll_server). The rest of kelp
// sees only these C-style operations and the connection record; Beast and
// Asio stay behind them. Every operation runs on the loop, except mg_post,
// which any thread may call; the end of this header says how other threads
// and later work on the loop reach a connection.
#pragma once

#include <stddef.h>
#include <time.h>

// Events delivered to the server's one handler.
enum mg_event {
  MG_POLL = 100,         // each connection, each pass (unused by kelp)
  MG_CONNECT = 101,      // outgoing connect (never made by kelp)
  MG_AUTH = 102,         // before a plain HTTP request; return 1 to admit
  MG_REQUEST = 103,      // a complete HTTP request, or one WebSocket frame
  MG_REPLY = 104,        // outgoing reply (never made by kelp)
  MG_RECV = 105,         // request body data received
  MG_CLOSE = 106,        // the connection is about to be freed
  MG_WS_HANDSHAKE = 107, // upgrade request; 0 lets the layer complete it,
                         // non-zero: the handler answered it instead
  MG_WS_CONNECT = 108,   // WebSocket established
  MG_HTTP_ERROR = 109,   // the layer is about to send an error page
};

// WebSocket opcodes for mg_websocket_write.
enum { WEBSOCKET_OPCODE_TEXT = 1 };

// Public part of one client connection. The layer owns the record; fields
// are valid during a handler call.
struct mg_connection {
  const char *request_method; // "GET", "POST", ...
  const char *uri;            // decoded, normalised path without the query
  const char *http_version;   // "1.1" or "1.0"
  const char *query_string;   // raw text after '?', or nullptr
  int is_websocket;           // non-zero once upgraded
  char *content;              // WebSocket payload (NUL follows it) or body
  size_t content_len;
  void *connection_param; // owned by the application
  void *callback_param;   // owned by the application
  void *server_param;     // the server data given to mg_create_server
  void *layer_private;    // the layer's own session; do not touch
};

struct mg_server;
typedef int (*mg_handler_t)(struct mg_connection *, enum mg_event);

struct mg_server *mg_create_server(void *server_data, mg_handler_t handler);
void mg_destroy_server(struct mg_server **server);

// Options: "document_root", "listening_port", "run_as_user". Returns nullptr on
// success or a static error text.
const char *mg_set_option(struct mg_server *server, const char *name,
                          const char *value);

// Declares [begin, end) static: memory that stays unchanged as long as the
// server lives (the assets compiled into the executable). The bodies of
// mg_send_body and mg_send_data that lie wholly inside it are sent from
// where they are, without a copy. Replaces an earlier range; without one,
// every byte is copied.
void mg_set_static_memory(struct mg_server *server, const void *begin,
                          const void *end);

// The idle stop. Once the server has held nothing but the one listening
// socket that systemd passed for `grace_ms` on end, it stops accepting (new
// connections wait in the socket's queue for the next start) and calls
// `request_stop(data, answer, token)`, which starts the request and
// returns; the loop goes on serving meanwhile. The request's end calls
// `answer(token, result)` on the loop, or before request_stop returns. A
// result of 0 means a stop was asked for; if the process still runs a few
// seconds later, accepting resumes and the idle test starts over. Any other
// result resumes accepting, and the next request comes at the end of a
// later pass than the one that got the answer (so a request that fails at
// once is made once per pass, as when it was waited for). Without this
// call the server never asks to be stopped.
typedef void (*mg_idle_answer_fn)(void *token, int result);
void mg_set_idle_stop(struct mg_server *server, int grace_ms,
                      void (*request_stop)(void *data, mg_idle_answer_fn answer,
                                           void *token),
                      void *data);

// For a start-up that fails under socket activation: answers every
// connection waiting on the passed socket with 503 and `reason` as plain
// text, so that systemd, finding the queue empty, does not start the
// failing service again at once (and again, up to its start limit).
void mg_turn_away_waiting(const char *reason);

// Waits at most `milliseconds` for activity, runs every ready handler,
// closes connections marked for closing, then applies the idle stop.
// Returns the current time.
time_t mg_poll_server(struct mg_server *server, int milliseconds);

// Client connections only, newest first; pass nullptr to start.
struct mg_connection *mg_next(struct mg_server *server,
                              struct mg_connection *previous);

// First request header of that name (case-insensitive), or nullptr. On a
// WebSocket this reads the headers of the upgrade request.
const char *mg_get_header(const struct mg_connection *conn, const char *name);

// False when the request carries an Origin that names another host:port
// than its Host header (a page of another site sent it); the layer refuses
// such upgrades itself with 403.
bool mg_origin_allowed(const struct mg_connection *conn);

// Chunked answer: the first mg_send_header sends "HTTP/1.1 200 OK"; the
// first mg_send_data ends the header block with Transfer-Encoding: chunked.
// A zero-length send produces no chunk.
void mg_send_header(struct mg_connection *conn, const char *name,
                    const char *value);
size_t mg_send_data(struct mg_connection *conn, const void *data, int data_len);

// mg_send_status starts the answer with "HTTP/1.1 <status> <reason>" in
// place of 200 OK, before its first header; the chunked form above may
// follow it.
// Sized answer, for answers other than the chunked one: an optional
// mg_send_status first (200 when left out), then mg_send_header for each
// header, then mg_send_body, which ends the header block with
// Content-Length and queues the body, and so completes the answer. A 304
// gets neither Content-Length nor body; a HEAD request gets the length but
// no body. Bytes inside the static memory (below) are sent from where they
// are, anything else is copied.
// A body (of either form) that would take the queued output of all
// connections past the process's budget is not sent: the answer begun is
// replaced by "503 Service Unavailable" and the connection closes after it.
void mg_send_status(struct mg_connection *conn, int status_code);
void mg_send_body(struct mg_connection *conn, const void *data,
                  size_t data_len);

// A sized text/plain answer "NNN Reason" and a line end, the reason being
// the standard one for the status (as in the layer's own error pages).
void mg_send_status_page(struct mg_connection *conn, int status_code);

// Queues one complete text frame (bytes copied). Returns the bytes queued;
// 0 when the connection is closing, or is closed now because it stopped
// reading or its frame would take the output past the process's budget.
size_t mg_websocket_write(struct mg_connection *conn, int opcode,
                          const char *data, size_t data_len);

// Shared buffers: an immutable block of bytes with a reference count, for
// answers that several connections send (a broadcast, a cached picture).
// Each queue that sends one holds a reference instead of a copy, and it
// counts once against the output budget. The count is atomic: a buffer
// may be made on another thread and handed to the web loop, whose queues
// alone take and drop their references. The bytes never change.
struct mg_buffer;

// A buffer with a copy of `len` bytes from `data`, or nullptr when out of
// memory. The caller holds the one reference.
struct mg_buffer *mg_buffer_new(const void *data, size_t len);
// A buffer made of `data` itself (from malloc; freed with the buffer;
// nullptr makes an empty one), or nullptr when out of memory, `data` being
// freed then. The caller holds the one reference.
struct mg_buffer *mg_buffer_adopt(void *data, size_t len);
// Takes one more reference; returns `buf`.
struct mg_buffer *mg_buffer_ref(struct mg_buffer *buf);
// Drops one reference; the last frees the buffer. nullptr is ignored.
void mg_buffer_unref(struct mg_buffer *buf);
const char *mg_buffer_data(const struct mg_buffer *buf);
size_t mg_buffer_len(const struct mg_buffer *buf);

// As mg_websocket_write, the frame's payload being `buf`, held by
// reference until it is sent. The caller keeps its own reference.
size_t mg_websocket_write_buffer(struct mg_connection *conn, int opcode,
                                 struct mg_buffer *buf);
// As mg_send_body, the body being `buf`, held by reference until it is
// sent. The caller keeps its own reference.
void mg_send_body_buffer(struct mg_connection *conn, struct mg_buffer *buf);

// Watches a descriptor that the rest of kelp owns (the MPD idle
// connection) from inside the poll: once `fd` is readable, or has failed
// or reached its end, `on_readable(data)` runs within mg_poll_server like
// any other handler. Each call arms one wait: arm again after handling.
// Returns 0, or -1 when the descriptor cannot be watched.
int mg_watch_fd(struct mg_server *server, int fd, void (*on_readable)(void *),
                void *data);
// Stops watching `fd` before its owner closes it; a wait not yet reported
// is dropped. The descriptor stays open.
void mg_unwatch_fd(struct mg_server *server, int fd);

// --- Work that comes back to the loop ---------------------------------------
//
// Nothing on the loop may wait: work that takes time (MPD requests on their
// own thread, programs the loop watches) ends later and then comes back to
// the loop to answer. A connection may have closed by then, so such work
// holds the connection's id, never its record, and asks the loop for the
// record when it is done.

// Runs `fn(data)` on the loop within a later mg_poll_server, after what the
// same thread posted before. Any thread may call it while the server lives
// (its owner stops posting threads before mg_destroy_server); `data` is the
// caller's, handed over with the call.
void mg_post(struct mg_server *server, void (*fn)(void *data), void *data);

// Names one client connection for the server's whole life: never 0 and
// never used again for another connection, so a stale id is harmless.
typedef unsigned long long mg_conn_id;
mg_conn_id mg_connection_id(const struct mg_connection *conn);
// The server the connection belongs to.
struct mg_server *mg_server_of(const struct mg_connection *conn);
// The connection with that id while it is open, or nullptr once it is
// closing or closed (or for 0): the work done for it is then dropped.
struct mg_connection *mg_find_connection(struct mg_server *server,
                                         mg_conn_id id);

// A plain request answered later. The MG_REQUEST handler calls this, sends
// nothing and returns 1; the connection then reads no further request, and
// the request's fields and headers stay as they are, until the answer is
// done. Later, on the loop, the connection found by its id is answered as a
// handler would (mg_send_status, mg_send_header, mg_send_body or
// mg_send_data) and mg_answer_done completes it: a chunked answer begun is
// ended, no answer at all becomes an empty 200, and the connection goes on
// with its next request. A connection that closed meanwhile is not found,
// and its answer is dropped. Returns the connection's id.
mg_conn_id mg_defer_answer(struct mg_connection *conn);
void mg_answer_done(struct mg_connection *conn);

// Stops (`pause` true) or resumes reading a WebSocket's messages: a page
// whose commands wait in their hundreds is held back by TCP instead of
// filling memory. The message being delivered still completes; the next
// is read only after the resume.
void mg_pause_reading(struct mg_connection *conn, bool pause);

// Runs `fn(data)` once on the loop after `milliseconds`. The id (never 0)
// cancels it with mg_cancel_timer, which does nothing for a timer that has
// run or been cancelled. Timers that have not run when the server is
// destroyed never run.
typedef unsigned long long mg_timer_id;
mg_timer_id mg_set_timer(struct mg_server *server, int milliseconds,
                         void (*fn)(void *data), void *data);
void mg_cancel_timer(struct mg_server *server, mg_timer_id id);

// The server is going away (the process is being stopped): listeners stop
// accepting, every WebSocket gets a close frame with code 1001 ("going
// away") behind what is queued for it, and every plain connection closes
// once the answer in progress is out. Returns at once; the connections end
// in the next passes.
void mg_going_away(struct mg_server *server);
// Client connections still open (listeners not counted).
int mg_client_count(struct mg_server *server);
