// Plain HTTP on one client connection: reading requests, handing them to
// the handler, framing its answer, keep-alive, going on once the output
// has drained, and the lingering close.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "web/uri.h"
#include "web/web_internal.h"

static const char STATUS_200[] = "HTTP/1.1 200 OK\r\n";
static const char CHUNKED_HEADER[] = "Transfer-Encoding: chunked\r\n\r\n";
static const char LAST_CHUNK[] = "0\r\n\r\n";

static void append_literal(struct web_client *c, const char *text) {
  out_append(c, text, strlen(text));
}

static void clear_request_fields(struct web_client *c) {
  c->method.clear();
  c->uri.clear();
  c->version[0] = '\0';
  c->header_copy_built = false;
  c->conn.request_method = c->method.c_str();
  c->conn.uri = c->uri.c_str();
  c->conn.http_version = c->version;
  c->conn.query_string = nullptr;
  c->conn.content = nullptr;
  c->conn.content_len = 0;
}

static boost::beast::string_view reason_of(int status) {
  return http::obsolete_reason(static_cast<http::status>(status));
}

void queue_status_page(struct web_client *c, int status, bool closing) {
  boost::beast::string_view reason = reason_of(status);
  char body[96];
  int body_len = snprintf(body, sizeof(body), "%d %.*s\n", status,
                          (int)reason.size(), reason.data());
  char page[256];
  int len = snprintf(page, sizeof(page),
                     "HTTP/1.1 %d %.*s\r\nContent-Type: text/plain\r\n"
                     "Content-Length: %d\r\n%s\r\n%s",
                     status, (int)reason.size(), reason.data(), body_len,
                     closing ? "Connection: close\r\n" : "",
                     c->head_only ? "" : body);
  out_append(c, page, (size_t)len);
}

void send_error_page(struct web_client *c, int status) {
  call_handler(c, MG_HTTP_ERROR); // the layer sends its own page regardless
  queue_status_page(c, status, true);
  c->keep_alive = false;
  close_after_output(c);
  out_kick(c);
}

// Kept when the request says "Connection: keep-alive" (any case, also as
// one token of a list), or says nothing and is HTTP/1.1.
static int keep_alive_wanted(const http::request<http::string_body> &req) {
  auto it = req.find(http::field::connection);
  if (it == req.end()) return req.version() == 11;
  boost::beast::string_view value = it->value();
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() &&
           (value[i] == ' ' || value[i] == '\t' || value[i] == ','))
      i++;
    size_t start = i;
    while (i < value.size() && value[i] != ',' && value[i] != ' ' &&
           value[i] != '\t')
      i++;
    if (boost::beast::iequals(value.substr(start, i - start), "keep-alive"))
      return 1;
  }
  return 0;
}

// Fills the public record from the request just read. Returns false when
// the target cannot be a path the handlers may see.
static bool set_request_fields(struct web_client *c) {
  const http::request<http::string_body> &req = c->req;
  clear_request_fields(c);
  c->method.assign(req.method_string().data(), req.method_string().size());
  snprintf(c->version, sizeof(c->version), "%u.%u", req.version() / 10,
           req.version() % 10);
  c->keep_alive = keep_alive_wanted(req);
  c->head_only = req.method() == http::verb::head;
  c->conn.request_method = c->method.c_str();
  c->conn.content = const_cast<char *>(req.body().data());
  c->conn.content_len = req.body().size();

  boost::beast::string_view target = req.target();
  if (target.empty() || target[0] != '/') return false;
  size_t question = target.find('?');
  size_t path_len =
      question == boost::beast::string_view::npos ? target.size() : question;
  c->uri.resize(path_len + 1);
  int uri_len = normalize_request_path(target.data(), path_len, c->uri.data());
  if (uri_len < 0) {
    c->uri.clear();
    return false;
  }
  c->uri.resize((size_t)uri_len);
  c->conn.uri = c->uri.c_str();
  if (question != boost::beast::string_view::npos) {
    c->query.assign(target.data() + question + 1, target.size() - question - 1);
    c->conn.query_string = c->query.c_str();
  }
  return true;
}

// Ends the chunked answer the handler began; an answer it never began
// becomes an empty 200, and a sized one is complete already.
static void finish_chunked_answer(struct web_client *c) {
  if (c->answer == ANSWER_COMPLETE) {
    c->answer = ANSWER_NONE;
    return;
  }
  if (c->answer == ANSWER_NONE) append_literal(c, STATUS_200);
  if (c->answer != ANSWER_BODY) append_literal(c, CHUNKED_HEADER);
  if (!c->head_only) append_literal(c, LAST_CHUNK);
  c->answer = ANSWER_NONE;
}

static void send_auth_challenge(struct web_client *c) {
  static const char challenge[] =
      "HTTP/1.1 401 Unauthorized\r\n"
      "WWW-Authenticate: Digest qop=\"auth\", realm=\"kelp\", nonce=\"0\"\r\n"
      "Content-Length: 0\r\n\r\n";
  append_literal(c, challenge);
}

static void http_read_next(struct web_client *c);

// Drains what the peer still sends after the answer, so that closing with
// unread input does not reset the connection and destroy the answer
// before the peer has read it.
static void discard_input(struct web_client *c) {
  c->sock.async_read_some(net::buffer(c->server->scratch),
                          then(c, discard_input));
}

static void begin_linger(struct web_client *c) {
  boost::system::error_code ignored;
  c->phase = CONN_LINGERING;
  c->linger_until = web_clock::now() + WEB_LINGER;
  c->sock.shutdown(tcp::socket::shutdown_send, ignored);
  discard_input(c);
}

// Everything queued has gone out: go on with what waited for it.
static void on_output_drained(struct web_client *c) {
  switch (c->phase) {
  case CONN_FLUSHING: begin_linger(c); break;
  case CONN_UPGRADE_WAITING:
    c->phase = CONN_OPEN;
    ws_begin(c);
    break;
  case CONN_READ_PAUSED:
    c->phase = CONN_OPEN;
    http_read_next(c);
    break;
  default: break; // reading on already, or lingering
  }
}

static void http_after_answer(struct web_client *c) {
  if (!c->keep_alive || c->server->going_away) {
    close_after_output(c);
    return;
  }
  if (out_queued(c) > WEB_READ_PAUSE_OUTPUT) {
    c->phase = CONN_READ_PAUSED;
    return;
  }
  http_read_next(c);
}

static void end_request(struct web_client *c) {
  c->conn.connection_param = nullptr;
  c->conn.callback_param = nullptr;
  http_after_answer(c);
  out_kick(c);
}

static void dispatch_plain_request(struct web_client *c) {
  c->answer = ANSWER_NONE;
  c->answer_status = 200;
  if (call_handler(c, MG_AUTH) == 0) {
    send_auth_challenge(c);
  } else if (call_handler(c, MG_REQUEST) != 0 || c->answer != ANSWER_NONE) {
    if (c->answer_deferred) return; // mg_answer_done goes on from here
    finish_chunked_answer(c);       // begun answers are finished, never mixed
  } else {
    serve_document_root(c);
  }
  end_request(c);
}

mg_conn_id mg_defer_answer(struct mg_connection *conn) {
  web_client *c = client_of(conn);
  if (c->ws == nullptr) c->answer_deferred = true;
  return c->id;
}

void mg_answer_done(struct mg_connection *conn) {
  web_client *c = client_of(conn);
  if (!c->answer_deferred) return;
  c->answer_deferred = false;
  if (client_ending(c)) return;
  finish_chunked_answer(c);
  end_request(c);
}

void http_refuse_upgrade(struct web_client *c) {
  finish_chunked_answer(c);
  c->keep_alive = false;
  http_after_answer(c);
  out_kick(c);
}

static bool is_parse_error(boost::system::error_code ec) {
  return ec.category() ==
             http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

static void on_request_read(struct web_client *c,
                            boost::system::error_code ec) {
  if (c->phase == CONN_CLOSED) return;
  if (ec) {
    clear_request_fields(c);
    if (ec == http::error::header_limit)
      send_error_page(c, 431);
    else if (ec == http::error::body_limit)
      send_error_page(c, 413);
    else if (is_parse_error(ec))
      send_error_page(c, 400);
    else if (ec == http::error::end_of_stream && c->writing)
      close_after_output(c); // the peer only stopped sending: finish
    else
      mark_closing(c); // the peer went away or the connection broke
    return;
  }
  c->last_activity = web_clock::now();
  c->req = c->parser->release();
  c->parser.reset();
  // Two Host headers leave open which host is meant, and a check of one
  // could be passed while another part reads the other.
  if (!set_request_fields(c) || c->req.count(http::field::host) > 1) {
    send_error_page(c, 400);
    return;
  }
  if (boost::beast::websocket::is_upgrade(c->req)) {
    // The socket passes to the WebSocket stream: answers to requests
    // pipelined before the upgrade must be out first, or they are cut.
    if (out_queued(c) > 0)
      c->phase = CONN_UPGRADE_WAITING;
    else
      ws_begin(c);
  } else
    dispatch_plain_request(c);
}

static void http_read_next(struct web_client *c) {
  if (client_ending(c)) return;
  c->parser.emplace();
  c->parser->header_limit(WEB_MAX_HEADER_BYTES);
  c->parser->body_limit(WEB_MAX_BODY_BYTES);
  std::shared_ptr<web_client> self = c->self;
  http::async_read(c->sock, c->in, *c->parser,
                   [self](boost::system::error_code ec, size_t) {
                     on_request_read(self.get(), ec);
                   });
}

void http_start(struct web_client *c) {
  c->on_drained = on_output_drained;
  clear_request_fields(c);
  http_read_next(c);
}

// The first piece of an answer: remembered, so that an answer the output
// budget cannot take is replaced whole.
static void begin_answer(struct web_client *c) {
  if (c->answer == ANSWER_NONE)
    c->answer_start = queue_mark_here(&c->out_pending);
}

// The body of `len` bytes in memory (not the static memory) would take
// the output past its budget: the answer begun is dropped and a 503 goes
// out in its place, the connection closing behind it. Returns true then.
static bool refused_over_budget(struct web_client *c, size_t len) {
  if (c->head_only || output_budget_allows(c->server, len)) return false;
  queue_truncate(c->server, &c->out_pending, c->answer_start);
  queue_status_page(c, 503, true);
  c->answer = ANSWER_COMPLETE;
  c->keep_alive = false;
  close_after_output(c);
  return true;
}

// A body outside the static memory is copied, with its framing.
static size_t budget_cost(struct web_client *c, const void *data, size_t len) {
  if (in_static_memory(c->server, static_cast<const char *>(data), len))
    return 0;
  return queue_copy_cost(&c->out_pending, len + 64);
}

void mg_send_status_page(struct mg_connection *conn, int status_code) {
  web_client *c = client_of(conn);
  if (c->ws != nullptr || c->answer != ANSWER_NONE) return;
  begin_answer(c);
  c->answer_status = status_code;
  queue_status_page(c, status_code, false);
  c->answer = ANSWER_COMPLETE;
}

void mg_send_status(struct mg_connection *conn, int status_code) {
  web_client *c = client_of(conn);
  if (c->ws != nullptr || c->answer != ANSWER_NONE)
    return; // the status line is out already
  begin_answer(c);
  boost::beast::string_view reason = reason_of(status_code);
  char line[96];
  int n = snprintf(line, sizeof(line), "HTTP/1.1 %d %.*s\r\n", status_code,
                   (int)reason.size(), reason.data());
  out_append(c, line, (size_t)n);
  c->answer_status = status_code;
  c->answer = ANSWER_HEADERS;
}

// The header block's end for a sized answer of `data_len` bytes. Returns
// false when the status carries no body: these carry none by definition
// (a 304 stands for the 200 the client has), and a length would mislead
// the client.
static bool end_sized_header(struct web_client *c, size_t data_len) {
  if (c->answer == ANSWER_NONE) append_literal(c, STATUS_200);
  c->answer = ANSWER_COMPLETE;
  int status = c->answer_status;
  if (status < 200 || status == 204 || status == 304) {
    out_append(c, "\r\n", 2);
    return false;
  }
  char length[48];
  int n =
      snprintf(length, sizeof(length), "Content-Length: %zu\r\n\r\n", data_len);
  out_append(c, length, (size_t)n);
  return !c->head_only;
}

static bool sized_body_allowed(struct web_client *c) {
  return c->ws == nullptr && c->answer != ANSWER_BODY &&
         c->answer != ANSWER_COMPLETE; // else a chunked body has begun, or
                                       // the answer is out
}

void mg_send_body(struct mg_connection *conn, const void *data,
                  size_t data_len) {
  web_client *c = client_of(conn);
  if (!sized_body_allowed(c)) return;
  begin_answer(c);
  if (refused_over_budget(c, budget_cost(c, data, data_len))) return;
  if (end_sized_header(c, data_len))
    out_append_static(c, static_cast<const char *>(data), data_len);
}

void mg_send_body_buffer(struct mg_connection *conn, struct mg_buffer *buf) {
  web_client *c = client_of(conn);
  if (!sized_body_allowed(c)) return;
  begin_answer(c);
  if (refused_over_budget(c, budget_cost_of_shared(buf))) return;
  if (end_sized_header(c, buf->len)) out_append_shared(c, buf);
}

void mg_send_header(struct mg_connection *conn, const char *name,
                    const char *value) {
  web_client *c = client_of(conn);
  if (c->ws != nullptr || c->answer == ANSWER_BODY ||
      c->answer == ANSWER_COMPLETE)
    return; // no header can follow the body
  begin_answer(c);
  if (c->answer == ANSWER_NONE) append_literal(c, STATUS_200);
  c->answer = ANSWER_HEADERS;
  append_literal(c, name);
  out_append(c, ": ", 2);
  append_literal(c, value);
  out_append(c, "\r\n", 2);
}

size_t mg_send_data(struct mg_connection *conn, const void *data,
                    int data_len) {
  web_client *c = client_of(conn);
  if (c->ws != nullptr || c->answer == ANSWER_COMPLETE) return 0;
  begin_answer(c);
  if (data_len > 0 &&
      refused_over_budget(c, budget_cost(c, data, (size_t)data_len)))
    return 0;
  if (c->answer == ANSWER_NONE) append_literal(c, STATUS_200);
  if (c->answer != ANSWER_BODY) append_literal(c, CHUNKED_HEADER);
  c->answer = ANSWER_BODY;
  if (data_len <= 0 || c->head_only)
    return 0; // an empty chunk would end the body early
  char size_line[24];
  int n = snprintf(size_line, sizeof(size_line), "%X\r\n", (unsigned)data_len);
  out_append(c, size_line, (size_t)n);
  out_append_static(c, static_cast<const char *>(data), (size_t)data_len);
  out_append(c, "\r\n", 2);
  return (size_t)data_len;
}

// Statuses whose answers never carry a body (RFC 9110, section 6.4.1).
static void build_header_copy(struct web_client *c) {
  c->header_copy.clear();
  for (const auto &field : c->req) {
    boost::beast::string_view name = field.name_string();
    boost::beast::string_view value = field.value();
    c->header_copy.insert(c->header_copy.end(), name.begin(), name.end());
    c->header_copy.push_back('\0');
    c->header_copy.insert(c->header_copy.end(), value.begin(), value.end());
    c->header_copy.push_back('\0');
  }
  c->header_copy_built = true;
}

const char *mg_get_header(const struct mg_connection *conn, const char *name) {
  web_client *c = client_of(conn);
  if (!c->header_copy_built) build_header_copy(c);
  const char *p = c->header_copy.data();
  const char *end = p + c->header_copy.size();
  while (p < end) {
    const char *value = p + strlen(p) + 1;
    if (strcasecmp(p, name) == 0) return value;
    p = value + strlen(value) + 1;
  }
  return nullptr;
}
