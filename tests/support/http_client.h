// A raw HTTP/1.x client over loopback TCP for byte-exact checks: the test
// writes the request bytes itself and gets each response back both parsed
// and as the exact bytes received. Every call has a time-out.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

struct HttpResponse {
  std::string raw;         // the exact bytes of this response
  std::string status_line; // e.g. "HTTP/1.1 200 OK" (no CR LF)
  int status = 0;          // e.g. 200
  std::vector<std::pair<std::string, std::string>> headers; // in order
  std::string body;                // decoded body (chunks joined)
  bool chunked = false;            // Transfer-Encoding: chunked was used
  std::vector<size_t> chunk_sizes; // sizes of the chunks, last 0 included

  // Value of the first header of that name (case-insensitive), or none.
  std::optional<std::string> header(const std::string &name) const;
};

class HttpClient {
public:
  HttpClient() = default;
  ~HttpClient();
  HttpClient(const HttpClient &) = delete;
  HttpClient &operator=(const HttpClient &) = delete;

  // Connects to 127.0.0.1:port. False on failure or time-out.
  bool connect(int port, int timeout_ms = 2000);
  // Writes all of `bytes` in one send call where the kernel allows.
  bool send(const std::string &bytes, int timeout_ms = 2000);
  // Reads exactly one response: status line, headers, then the body by
  // Content-Length, by chunks, or up to the close when it has neither.
  // `head` says the request was HEAD (no body follows). Bytes that follow
  // the response stay buffered for the next call. None on time-out, on a
  // close before a complete response, or on a malformed response.
  std::optional<HttpResponse> read_response(int timeout_ms = 3000,
                                            bool head = false);
  // Everything until the peer closes (buffered bytes first). Stops at the
  // time-out; `closed` tells whether the close was seen.
  std::string read_until_close(int timeout_ms = 3000, bool *closed = nullptr);
  // True if the peer closes the connection within `timeout_ms` (any bytes
  // that arrive meanwhile are kept in the buffer).
  bool wait_closed(int timeout_ms);
  // Closes our side.
  void close();
  int fd() const { return fd_; }

private:
  bool fill(int timeout_ms); // one read into buf_; false on EOF/time-out
  int fd_ = -1;
  bool eof_ = false;
  std::string buf_;
};

// One request on a new connection: sends "GET <path> HTTP/1.1", Host and
// Connection: close plus `extra_headers` (each "Name: value\r\n"), and
// returns the response.
std::optional<HttpResponse> http_get(int port, const std::string &path,
                                     const std::string &extra_headers = "",
                                     int timeout_ms = 3000);
// Sends `request` as is on a new connection and returns the first response.
std::optional<HttpResponse> http_exchange(int port, const std::string &request,
                                          int timeout_ms = 3000);
