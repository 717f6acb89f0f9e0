// Outgoing queues: the pieces a connection still has to send, and the
// queue of a plain HTTP connection with one batch in flight, the next
// answers collecting behind it, and word to the connection's owner once
// everything queued is out. The WebSocket side keeps two queues of the
// same kind for its frames.
//
// Sending is done here with sendmsg and sendfile on the non-blocking
// socket rather than through Asio's writes: bytes in the static memory
// (the embedded assets) and shared buffers go out from where they are,
// document-root files without a copy in user space, and the small pieces
// around them are gathered into one call.
#include <errno.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include "web/web_internal.h"

static const size_t MAX_SENDFILE_CALL = 1024 * 1024;
static const int MAX_IOV = 64;
// A queue's copy area keeps its capacity for the next answers, unless a
// long answer made it larger than this. What it keeps still counts
// against the budget: it is memory all the same.
static const size_t KEPT_COPY_CAPACITY = 16 * 1024;

// --- queues ----------------------------------------------------------------

static void push_piece(struct out_queue *q, const out_piece &piece) {
  q->pieces.push_back(piece);
  q->total += piece.len;
}

// The copy area's memory, as reserved (a short text lives inside the
// string itself and costs nothing more).
static size_t heap_capacity(const std::string &bytes) {
  return bytes.capacity() > 15 ? bytes.capacity() : 0;
}

// The copy area counts against the budget with all it has reserved.
static void account_copies(struct mg_server *server, struct out_queue *q) {
  size_t now = heap_capacity(q->bytes);
  server->queued_output = server->queued_output + now - q->copied;
  q->copied = now;
  budget_settle(server);
}

size_t queue_copy_cost(const struct out_queue *q, size_t len) {
  size_t need = q->bytes.size() + len, cap = q->bytes.capacity();
  return need <= cap ? 0 : std::max(need, 2 * cap) - heap_capacity(q->bytes);
}

void queue_copy(struct mg_server *server, struct out_queue *q, const char *data,
                size_t len) {
  if (len == 0) return;
  size_t need = q->bytes.size() + len;
  if (need > q->bytes.capacity())
    q->bytes.reserve(std::max(need, 2 * q->bytes.capacity()));
  // Copies sit at the end of `bytes`, so one that follows another (and no
  // mark lies between them) extends its piece.
  if (q->pieces.size() > q->sealed && q->pieces.back().kind == PIECE_COPY) {
    q->pieces.back().len += len;
    q->total += len;
  } else {
    out_piece p = {};
    p.kind = PIECE_COPY;
    p.offset = q->bytes.size();
    p.len = len;
    p.fd = -1;
    push_piece(q, p);
  }
  q->bytes.append(data, len);
  q->held += len;
  account_copies(server, q);
}

void queue_static(struct out_queue *q, const char *data, size_t len) {
  if (len == 0) return;
  out_piece p = {};
  p.kind = PIECE_STATIC;
  p.data = data;
  p.len = len;
  p.fd = -1;
  push_piece(q, p);
}

void queue_shared(struct mg_server *server, struct out_queue *q,
                  struct mg_buffer *buf) {
  if (buf->len == 0) return;
  budget_take_shared(server, buf);
  out_piece p = {};
  p.kind = PIECE_SHARED;
  p.data = buf->data;
  p.len = buf->len;
  p.fd = -1;
  p.buf = buf;
  push_piece(q, p);
  q->held += buf->len;
}

void queue_file(struct out_queue *q, int fd, long long size) {
  out_piece p = {};
  p.kind = PIECE_FILE;
  p.len = (size_t)size;
  p.fd = fd;
  p.owns_fd = 1;
  push_piece(q, p);
}

static void release_piece(struct mg_server *server, out_piece *p) {
  if (p->owns_fd) close(p->fd);
  p->owns_fd = 0;
  if (p->buf != nullptr) budget_drop_shared(server, p->buf);
  p->buf = nullptr;
}

struct queue_mark queue_mark_here(struct out_queue *q) {
  q->sealed = q->pieces.size();
  return queue_mark{q->pieces.size(), q->bytes.size(), q->total, q->held};
}

void queue_truncate(struct mg_server *server, struct out_queue *q,
                    const struct queue_mark &mark) {
  for (size_t i = mark.pieces; i < q->pieces.size(); i++)
    release_piece(server, &q->pieces[i]);
  q->pieces.resize(mark.pieces);
  q->bytes.resize(mark.bytes); // its capacity stays, and stays counted
  q->total = mark.total;
  q->held = mark.held;
}

void queue_clear(struct mg_server *server, struct out_queue *q) {
  for (size_t i = 0; i < q->pieces.size(); i++)
    release_piece(server, &q->pieces[i]);
  q->bytes.clear();
  if (q->bytes.capacity() > KEPT_COPY_CAPACITY) std::string().swap(q->bytes);
  account_copies(server, q);
  q->pieces.clear();
  q->next = 0;
  q->sealed = 0;
  q->total = 0;
  q->held = 0;
}

void queue_release(struct mg_server *server, struct out_queue *q) {
  queue_clear(server, q);
  std::string().swap(q->bytes);
  std::vector<out_piece>().swap(q->pieces);
  account_copies(server, q);
}

// One sendfile for a file piece, or one sendmsg gathering the memory
// pieces up to the next file piece (flagged MSG_MORE when a file piece
// follows, so its header does not leave as a packet of its own).
static ssize_t send_some(int sock, struct out_queue *q) {
  out_piece &first = q->pieces[q->next];
  if (first.kind == PIECE_FILE) {
    off_t offset = (off_t)first.file_offset;
    size_t want = first.len < MAX_SENDFILE_CALL ? first.len : MAX_SENDFILE_CALL;
    return sendfile(sock, first.fd, &offset, want);
  }
  struct iovec iov[MAX_IOV];
  int count = 0;
  size_t i = q->next;
  for (; i < q->pieces.size() && count < MAX_IOV &&
         q->pieces[i].kind != PIECE_FILE;
       i++) {
    const out_piece &p = q->pieces[i];
    const char *at = p.kind == PIECE_COPY ? q->bytes.data() + p.offset : p.data;
    iov[count].iov_base = const_cast<char *>(at);
    iov[count].iov_len = p.len;
    count++;
  }
  struct msghdr msg = {};
  msg.msg_iov = iov;
  msg.msg_iovlen = (size_t)count;
  int more = i < q->pieces.size() ? MSG_MORE : 0;
  return sendmsg(sock, &msg, MSG_NOSIGNAL | more);
}

static void advance(struct out_queue *q, size_t sent) {
  while (q->next < q->pieces.size()) {
    out_piece &p = q->pieces[q->next];
    size_t step = sent < p.len ? sent : p.len;
    p.len -= step;
    p.offset += step;
    p.data += p.kind == PIECE_STATIC || p.kind == PIECE_SHARED ? step : 0;
    p.file_offset += (long long)step;
    sent -= step;
    if (p.len > 0) return;
    if (p.owns_fd) {
      close(p.fd);
      p.owns_fd = 0;
    }
    q->next++;
  }
}

int queue_send(int sock, struct out_queue *q, bool *sent_any) {
  while (q->next < q->pieces.size()) {
    if (q->pieces[q->next].len == 0) {
      advance(q, 0);
      continue;
    }
    ssize_t sent = send_some(sock, q);
    switch (send_outcome_of(sent)) {
    case SEND_RETRY: continue;
    case SEND_WAIT: return SEND_WAIT;
    case SEND_BROKEN:
      // A broken connection, or a file shorter than the length already
      // promised: the answer cannot be completed.
      return SEND_BROKEN;
    }
    *sent_any = true;
    advance(q, (size_t)sent);
  }
  return SEND_DONE;
}

// --- the queue of a plain connection ----------------------------------------

size_t out_queued(const struct web_client *c) {
  return c->out_pending.total + c->out_flight.total;
}

// A peer that stopped reading must not make the server hoard memory.
static bool out_has_room(struct web_client *c, size_t held) {
  if (client_ending(c)) return false;
  if (c->out_pending.held + c->out_flight.held + held > WEB_MAX_QUEUED_OUTPUT) {
    mark_closing(c);
    return false;
  }
  return true;
}

void out_append(struct web_client *c, const char *data, size_t len) {
  if (len == 0 || !out_has_room(c, len)) return;
  queue_copy(c->server, &c->out_pending, data, len);
}

bool in_static_memory(const struct mg_server *server, const char *data,
                      size_t len) {
  uintptr_t at = (uintptr_t)data;
  return at >= server->static_begin && at <= server->static_end &&
         len <= server->static_end - at;
}

// The static memory (the assets in the executable) outlives every
// connection, so its bytes are sent from where they are (measured: faster
// than a copy, and faster than sendfile from a memory file for assets of
// this size); anything else is copied.
void out_append_static(struct web_client *c, const char *data, size_t len) {
  if (len == 0 || !in_static_memory(c->server, data, len)) {
    out_append(c, data, len);
    return;
  }
  if (out_has_room(c, 0)) queue_static(&c->out_pending, data, len);
}

void out_append_shared(struct web_client *c, struct mg_buffer *buf) {
  if (buf->len > 0 && out_has_room(c, buf->len))
    queue_shared(c->server, &c->out_pending, buf);
}

// Takes over `fd`: it is closed once its bytes are out, or with the
// connection.
void out_append_file(struct web_client *c, int fd, long long size) {
  if (size <= 0 || !out_has_room(c, 0)) {
    close(fd);
    return;
  }
  queue_file(&c->out_pending, fd, size);
}

void out_release(struct web_client *c) {
  queue_release(c->server, &c->out_flight);
  queue_release(c->server, &c->out_pending);
}

// Nothing queued and nothing in flight: the owner goes on with what
// waited for the output (the next request, an upgrade, the close).
static void tell_drained(struct web_client *c) {
  if (!client_ending(c) && c->on_drained != nullptr) c->on_drained(c);
}

static void on_flight_done(struct web_client *c) {
  c->writing = false;
  queue_clear(c->server, &c->out_flight);
  if (c->out_pending.total > 0)
    out_kick(c);
  else
    tell_drained(c);
}

static void out_pump(struct web_client *c) {
  bool sent_any = false;
  int outcome = queue_send(c->sock.native_handle(), &c->out_flight, &sent_any);
  if (sent_any) c->last_activity = web_clock::now();
  if (outcome == SEND_WAIT)
    c->sock.async_wait(tcp::socket::wait_write, then(c, out_pump));
  else if (outcome == SEND_BROKEN)
    mark_closing(c);
  else
    on_flight_done(c);
}

void out_kick(struct web_client *c) {
  if (client_ending(c) || c->writing || c->ws != nullptr) return;
  if (c->out_pending.total == 0) {
    tell_drained(c);
    return;
  }
  // Swapping keeps both buffers' capacity: no allocation per answer.
  std::swap(c->out_flight, c->out_pending);
  c->writing = true;
  out_pump(c);
}
