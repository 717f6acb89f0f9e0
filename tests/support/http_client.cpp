/*
 * A small blocking-style HTTP client for loopback, built on a non-blocking socket and poll() so
 * that each wait has a limit. Received bytes collect in buf_ through fill(), and read_response()
 * cuts one parsed response off its front, leaving later bytes for the next call. eof_ records that
 * the peer has ended the connection, which lets callers tell a close from a timeout. connect()
 * must come first and resets this state; the free functions at the end do one exchange on a fresh
 * connection.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

// The monotonic clock keeps deadlines right when the system time is changed.
static long clock_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Clamped at 0 because poll() takes a negative timeout as "wait for ever".
static int remaining(long deadline) {
  long left = deadline - clock_ms();
  return left > 0 ? (int)left : 0;
}

// Names compare without regard to case, and the first of several equal headers wins.
std::optional<std::string> HttpResponse::header(const std::string &name) const {
  for (const auto &h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  return std::nullopt;
}

HttpClient::~HttpClient() { close(); }

// Setting fd_ to -1 makes a second call harmless, as happens when the destructor follows a failed
// connect().
void HttpClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool HttpClient::connect(int port, int timeout_ms) {
  close();
  eof_ = false;
  buf_.clear();
  // Non-blocking from the start, so that connect() returns at once with EINPROGRESS and the poll()
  // below can apply the timeout.
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return false;
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, (struct sockaddr *)&sa, sizeof(sa)) == 0) return true;
  if (errno != EINPROGRESS) {
    close();
    return false;
  }
  struct pollfd p = {fd_, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof(err);
  // A failed connection attempt also makes the socket writable, so poll() alone proves nothing;
  // SO_ERROR holds the real outcome.
  if (poll(&p, 1, timeout_ms) != 1 ||
      getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    close();
    return false;
  }
  return true;
}

// Loops because the kernel may take part of the bytes; when its buffer is full, poll() waits for
// room until the common deadline.
bool HttpClient::send(const std::string &bytes, int timeout_ms) {
  long deadline = clock_ms() + timeout_ms;
  size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    ssize_t n =
        ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += (size_t)n;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    struct pollfd p = {fd_, POLLOUT, 0};
    if (poll(&p, 1, remaining(deadline)) != 1) return false;
  }
  return fd_ >= 0;
}

// Does one wait and one read. True means bytes were added or the read is worth repeating; false
// means a timeout, a closed socket or the end of the stream, which callers tell apart by eof_ and
// their deadline.
bool HttpClient::fill(int timeout_ms) {
  if (fd_ < 0 || eof_) return false;
  struct pollfd p = {fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
  if (n > 0) {
    buf_.append(chunk, (size_t)n);
    return true;
  }
  // Errors such as a connection reset count as the end of the stream, just like an orderly close.
  if (n == 0 || (errno != EAGAIN && errno != EINTR)) eof_ = true;
  return n < 0 && !eof_; // EAGAIN: try again
}

// Waits until buf_ holds at least `size` bytes.
#define NEED(want)                                                             \
  while (buf_.size() < (want))                                                 \
    if (!fill(remaining(deadline)) && (eof_ || remaining(deadline) == 0))      \
      return std::nullopt;

// Waits until buf_ holds `marker` at or after `from`; its position.
#define FIND(pos, marker, from)                                                \
  size_t pos;                                                                  \
  while ((pos = buf_.find(marker, from)) == std::string::npos)                 \
    if (!fill(remaining(deadline)) && (eof_ || remaining(deadline) == 0))      \
      return std::nullopt;

static std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Nothing is removed from buf_ until the whole response has been parsed, so a nullopt leaves the
// received bytes in place.
std::optional<HttpResponse> HttpClient::read_response(int timeout_ms,
                                                      bool head) {
  long deadline = clock_ms() + timeout_ms;
  HttpResponse r;
  // FIND and NEED contain a return: they leave this function with nullopt on a timeout or an early
  // close. They look at buf_ first, so a response already received is still parsed after the peer
  // has closed.
  FIND(header_end, "\r\n\r\n", 0);
  std::string head_text = buf_.substr(0, header_end);
  size_t line_end = head_text.find("\r\n");
  r.status_line = head_text.substr(0, line_end);
  // 12 is the length of "HTTP/1.1 200"; the status code starts at offset 9.
  if (r.status_line.compare(0, 5, "HTTP/") != 0 || r.status_line.size() < 12)
    return std::nullopt;
  r.status = atoi(r.status_line.c_str() + 9);
  size_t at = line_end == std::string::npos ? head_text.size() : line_end + 2;
  while (at < head_text.size()) {
    size_t end = head_text.find("\r\n", at);
    if (end == std::string::npos) end = head_text.size();
    std::string line = head_text.substr(at, end - at);
    size_t colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    r.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    at = end + 2;
  }
  size_t pos = header_end + 4;
  auto te = r.header("Transfer-Encoding");
  auto cl = r.header("Content-Length");
  // Decided before the length headers are looked at, since a HEAD or 304 answer may carry a
  // Content-Length with no body behind it.
  bool no_body = head || r.status == 204 || r.status == 304 ||
                 (r.status >= 100 && r.status < 200);
  if (no_body) {
    // nothing follows the header block
  } else if (te && strcasecmp(te->c_str(), "chunked") == 0) {
    r.chunked = true;
    for (;;) {
      FIND(size_end, "\r\n", pos);
      std::string size_text = buf_.substr(pos, size_end - pos);
      char *stop = nullptr;
      unsigned long size = strtoul(size_text.c_str(), &stop, 16);
      // A semicolon may follow the size, as it starts a chunk extension: "1a;x" is read as 26.
      if (size_text.empty() || (*stop != '\0' && *stop != ';'))
        return std::nullopt;
      r.chunk_sizes.push_back(size);
      pos = size_end + 2;
      if (size == 0) {
        // No trailers are expected; the last chunk ends with one CR LF.
        FIND(trailer_end, "\r\n", pos);
        pos = trailer_end + 2;
        break;
      }
      // The 2 covers the CR LF after the data. For "5\r\nhello\r\n" at offset 0, pos is 3 here, 10
      // bytes are needed and pos moves on to 10. The closing zero is recorded in chunk_sizes as
      // well.
      NEED(pos + size + 2);
      r.body.append(buf_, pos, size);
      if (buf_.compare(pos + size, 2, "\r\n") != 0) return std::nullopt;
      pos += size + 2;
    }
  } else if (cl) {
    size_t length = strtoul(cl->c_str(), nullptr, 10);
    NEED(pos + length);
    r.body = buf_.substr(pos, length);
    pos += length;
  } else {
    // Neither: the body runs to the close.
    while (!eof_ && remaining(deadline) > 0)
      fill(remaining(deadline));
    // Without the close there is no telling whether the body is complete, so a timeout fails.
    if (!eof_) return std::nullopt;
    pos = buf_.size();
    r.body = buf_.substr(header_end + 4);
  }
  // raw keeps the bytes as they came, chunk framing included, while body holds the decoded data.
  r.raw = buf_.substr(0, pos);
  buf_.erase(0, pos);
  return r;
}

// Returns what has arrived, including bytes left from earlier reads, even when time runs out;
// `closed` tells the two endings apart.
std::string HttpClient::read_until_close(int timeout_ms, bool *closed) {
  long deadline = clock_ms() + timeout_ms;
  while (!eof_ && fd_ >= 0 && remaining(deadline) > 0)
    fill(remaining(deadline));
  if (closed != nullptr) *closed = eof_;
  std::string all;
  all.swap(buf_);
  return all;
}

// Unlike read_until_close(), this leaves the bytes that arrive in buf_.
bool HttpClient::wait_closed(int timeout_ms) {
  long deadline = clock_ms() + timeout_ms;
  while (!eof_ && fd_ >= 0 && remaining(deadline) > 0)
    fill(remaining(deadline));
  return eof_;
}

// The timeout applies to connecting, sending and reading separately, so a call can take up to
// three times timeout_ms.
std::optional<HttpResponse> http_exchange(int port, const std::string &request,
                                          int timeout_ms) {
  HttpClient c;
  if (!c.connect(port, timeout_ms) || !c.send(request, timeout_ms))
    return std::nullopt;
  bool head = request.compare(0, 5, "HEAD ") == 0;
  return c.read_response(timeout_ms, head);
}

std::optional<HttpResponse> http_get(int port, const std::string &path,
                                     const std::string &extra_headers,
                                     int timeout_ms) {
  // Each line in extra_headers must bring its own CR LF, because the final one here is the blank
  // line that ends the header block.
  std::string request = "GET " + path +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n" + extra_headers + "\r\n";
  return http_exchange(port, request, timeout_ms);
}
