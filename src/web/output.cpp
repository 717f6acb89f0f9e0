// The outgoing queue of a plain HTTP connection: one batch in flight, the
// next answers collecting behind it, and word to the connection's owner
// once everything queued is out.
//
// Sending is done here with sendmsg and sendfile on the non-blocking
// socket rather than through Asio's writes: bytes in the static memory
// (the embedded assets) go out from where they are and document-root
// files without a copy in user space, and the small pieces around them
// are gathered into one call.
#include <errno.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "web/web_internal.h"

static const size_t MAX_SENDFILE_CALL = 1024 * 1024;
static const int MAX_IOV = 64;

// --- queueing ------------------------------------------------------------

size_t out_queued(const struct web_client *c) {
  return c->out_pending.total + c->out_flight.total;
}

// A peer that stopped reading must not make the server hoard memory.
static bool out_has_room(struct web_client *c, size_t copied) {
  if (client_ending(c)) return false;
  if (c->out_pending.copied + c->out_flight.copied + copied >
      WEB_MAX_QUEUED_OUTPUT) {
    mark_closing(c);
    return false;
  }
  return true;
}

static void push_piece(struct out_queue *q, const out_piece &piece) {
  q->pieces.push_back(piece);
  q->total += piece.len;
}

void out_append(struct web_client *c, const char *data, size_t len) {
  if (len == 0 || !out_has_room(c, len)) return;
  out_queue &q = c->out_pending;
  if (!q.pieces.empty() && q.pieces.back().kind == PIECE_COPY) {
    q.pieces.back().len += len; // copies always sit at the end of `bytes`
    q.total += len;
  } else {
    push_piece(&q,
               out_piece{PIECE_COPY, nullptr, q.bytes.size(), len, -1, 0, 0});
  }
  q.bytes.append(data, len);
  q.copied += len;
}

static bool in_static_memory(const struct mg_server *server, const char *data,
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
  if (out_has_room(c, 0))
    push_piece(&c->out_pending,
               out_piece{PIECE_STATIC, data, 0, len, -1, 0, 0});
}

// Takes over `fd`: it is closed once its bytes are out, or with the
// connection.
void out_append_file(struct web_client *c, int fd, long long size) {
  if (size <= 0 || !out_has_room(c, 0)) {
    close(fd);
    return;
  }
  push_piece(&c->out_pending,
             out_piece{PIECE_FILE, nullptr, 0, (size_t)size, fd, 0, 1});
}

static void clear_queue(struct out_queue *q) {
  for (size_t i = q->next; i < q->pieces.size(); i++)
    if (q->pieces[i].owns_fd) close(q->pieces[i].fd);
  q->bytes.clear(); // keeps its capacity for the next answers
  q->pieces.clear();
  q->next = 0;
  q->total = 0;
  q->copied = 0;
}

void out_release(struct web_client *c) {
  clear_queue(&c->out_flight);
  clear_queue(&c->out_pending);
}

// --- sending -------------------------------------------------------------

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
    p.data += p.kind == PIECE_STATIC ? step : 0;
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

// Nothing queued and nothing in flight: the owner goes on with what
// waited for the output (the next request, an upgrade, the close).
static void tell_drained(struct web_client *c) {
  if (!client_ending(c) && c->on_drained != nullptr) c->on_drained(c);
}

static void on_flight_done(struct web_client *c) {
  c->writing = false;
  clear_queue(&c->out_flight);
  if (c->out_pending.total > 0)
    out_kick(c);
  else
    tell_drained(c);
}

static void out_pump(struct web_client *c);

static void wait_writable(struct web_client *c) {
  c->sock.async_wait(tcp::socket::wait_write, then(c, out_pump));
}

static void out_pump(struct web_client *c) {
  out_queue &q = c->out_flight;
  int sock = c->sock.native_handle();
  while (q.next < q.pieces.size()) {
    if (q.pieces[q.next].len == 0) {
      advance(&q, 0);
      continue;
    }
    ssize_t sent = send_some(sock, &q);
    switch (send_outcome_of(sent)) {
    case SEND_RETRY: continue;
    case SEND_WAIT: wait_writable(c); return;
    case SEND_BROKEN:
      // A broken connection, or a file shorter than the length already
      // promised: the answer cannot be completed.
      mark_closing(c);
      return;
    }
    c->last_activity = web_clock::now();
    advance(&q, (size_t)sent);
  }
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
