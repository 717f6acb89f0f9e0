/*
 * Gives tests a WebSocket client with blocking calls on top of Boost.Beast's asynchronous
 * operations. connect() opens the socket, performs the upgrade and starts the read that fills the
 * inbox; receive(), receive_containing() and collect() take messages out, while whatever arrives
 * during send() or ping() stays queued for them. A read error or shut() clears `open`, which ends
 * the waits, but queued messages can still be fetched. Handlers run on the calling thread and
 * nothing is locked, so a client must be used by one thread at a time.
 */
#include "ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <deque>
#include <functional>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Everything runs on a private io_context that is only driven while a call
// waits, so each call is bounded by its own time-out. One read is kept
// outstanding whenever the connection is open; what it delivers is queued,
// so a read that outlives one receive() is picked up by the next.
struct WsClient::Impl {
  // Declared before ws, which uses it and therefore has to be destroyed first.
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer read_buf;
  std::deque<std::string> inbox;
  bool open = false;
  // True while a read is pending; Beast allows only one at a time on a stream.
  bool reading = false;
  int status = 0;

  // Drives the io_context until `done` holds or the deadline passes.
  bool run_until(const std::function<bool()> &done,
                 Clock::time_point deadline) {
    // Handlers run one by one so that `done` is tested after each. It is also tested before the
    // clock, so a condition that already holds succeeds even past the deadline.
    while (!done()) {
      auto now = Clock::now();
      if (now >= deadline) return false;
      // An io_context that ran out of work stays stopped and would run nothing more without a
      // restart.
      if (ioc.stopped()) ioc.restart();
      // A result of 0 can mean that the time ran out or that no work is left; stopped() tells the
      // two apart.
      if (ioc.run_one_for(deadline - now) == 0 && ioc.stopped() && !done())
        return false; // nothing left that could make it true
    }
    return true;
  }

  void start_read() {
    if (!open || reading) return;
    reading = true;
    ws.async_read(read_buf, [this](beast::error_code ec, size_t) {
      reading = false;
      if (ec) {
        open = false;
        return;
      }
      inbox.push_back(beast::buffers_to_string(read_buf.data()));
      // Empties the buffer, since the next read appends to it and would otherwise deliver this
      // message again.
      read_buf.consume(read_buf.size());
      start_read();
    });
  }

  // Drops the TCP connection without a WebSocket closing handshake. `open` is cleared first so
  // that a read finishing during the drain does not start another. The drain returns as soon as no
  // work is left, after 200 ms at most.
  void shut() {
    beast::error_code ec;
    open = false;
    ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws.next_layer().close(ec);
    // Let the aborted operations finish while their objects still exist.
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(200));
  }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}

WsClient::~WsClient() {
  if (impl_->ws.next_layer().is_open()) impl_->shut();
}

static Clock::time_point after(int ms) {
  return Clock::now() + std::chrono::milliseconds(ms);
}

bool WsClient::connect(
    int port, const std::string &path,
    const std::vector<std::pair<std::string, std::string>> &headers,
    int timeout_ms) {
  Impl &m = *impl_;
  // One deadline covers both the TCP connection and the handshake.
  auto deadline = after(timeout_ms);
  m.status = 0;
  bool connected = false, finished = false;
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), (unsigned short)port);
  m.ws.next_layer().async_connect(ep, [&](beast::error_code ec) {
    finished = true;
    connected = !ec;
  });
  if (!m.run_until([&] { return finished; }, deadline) || !connected) {
    // Called before returning because the pending handler refers to `finished` and `connected` on
    // this stack frame.
    m.shut();
    return false;
  }

  std::string host = "127.0.0.1:" + std::to_string(port);
  std::vector<std::pair<std::string, std::string>> extra;
  // The handshake call takes the host as an argument of its own, so a caller's Host header, in any
  // letter case, replaces the default there. The others are set on the request by the decorator;
  // for a repeated name the last value wins.
  for (const auto &h : headers) {
    if (beast::iequals(h.first, "Host"))
      host = h.second;
    else
      extra.push_back(h);
  }
  // `extra` is captured by value because the stream keeps the decorator after connect() has
  // returned.
  m.ws.set_option(
      websocket::stream_base::decorator([extra](websocket::request_type &req) {
        for (const auto &h : extra)
          req.set(h.first, h.second);
      }));
  websocket::response_type res;
  bool shook = false;
  finished = false;
  m.ws.async_handshake(res, host, path, [&](beast::error_code ec) {
    finished = true;
    shook = !ec;
  });
  bool in_time = m.run_until([&] { return finished; }, deadline);
  // Stored before the failure check, so that the status of a refused upgrade, such as 403, can be
  // read after connect() returns false.
  if (in_time) m.status = (int)res.result_int();
  if (!in_time || !shook) {
    m.shut();
    return false;
  }
  m.open = true;
  m.ws.text(true);
  m.start_read();
  return true;
}

int WsClient::handshake_status() const { return impl_->status; }

int WsClient::close_code() const { return (int)impl_->ws.reason().code; }

bool WsClient::ping(int timeout_ms) {
  Impl &m = *impl_;
  if (!m.open) return false;
  bool ponged = false, sent = false;
  // Beast calls this from within a read, when a control frame arrives.
  m.ws.control_callback(
      [&ponged](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) ponged = true;
      });
  m.ws.async_ping({}, [&sent](beast::error_code ec) { sent = !ec; });
  m.start_read(); // the pong comes in through the read
  bool got = m.run_until([&] { return ponged || !m.open; }, after(timeout_ms));
  // The callback refers to the local `ponged`, so it must be removed before returning.
  m.ws.control_callback();
  return got && ponged && sent;
}

bool WsClient::is_open() const { return impl_->open; }

bool WsClient::send(const std::string &text, int timeout_ms) {
  Impl &m = *impl_;
  if (!m.open) return false;
  bool finished = false, ok = false;
  m.ws.text(true);
  // net::buffer does not copy, so `text` must stay alive until the write ends. Reads go on during
  // the wait, and their messages land in the inbox.
  m.ws.async_write(net::buffer(text), [&](beast::error_code ec, size_t) {
    finished = true;
    ok = !ec;
  });
  if (!m.run_until([&] { return finished; }, after(timeout_ms))) {
    m.shut(); // a write that cannot finish leaves the stream unusable
    return false;
  }
  return ok;
}

std::optional<std::string> WsClient::receive(int timeout_ms) {
  Impl &m = *impl_;
  m.start_read();
  m.run_until([&] { return !m.inbox.empty() || !m.open; }, after(timeout_ms));
  // The inbox decides, not `open`: messages that came before a close are still handed out one by
  // one.
  if (m.inbox.empty()) return std::nullopt;
  std::string msg = std::move(m.inbox.front());
  m.inbox.pop_front();
  return msg;
}

std::optional<std::string>
WsClient::receive_containing(const std::string &needle, int timeout_ms) {
  auto deadline = after(timeout_ms);
  for (;;) {
    // The time left is worked out anew for each message, so a stream of others cannot extend the
    // wait. Messages without `needle` are discarded. Less than 1 ms rounds down to 0 and counts as
    // expired.
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                   deadline - Clock::now())
                   .count();
    if (left <= 0) return std::nullopt;
    auto msg = receive(left);
    if (!msg) return std::nullopt;
    if (msg->find(needle) != std::string::npos) return msg;
  }
}

std::vector<std::string> WsClient::collect(int ms) {
  Impl &m = *impl_;
  m.start_read();
  // Only a close ends this early; otherwise it waits the full time, however many messages come.
  m.run_until([&] { return !m.open; }, after(ms));
  std::vector<std::string> all(m.inbox.begin(), m.inbox.end());
  m.inbox.clear();
  return all;
}

bool WsClient::send_raw(const std::string &bytes) {
  Impl &m = *impl_;
  if (!m.ws.next_layer().is_open()) return false;
  beast::error_code ec;
  // Goes straight to the socket, past Beast's framing, so the bytes must already form whatever
  // frames the test wants sent. It depends on the socket being open, not on `open`.
  net::write(m.ws.next_layer(), net::buffer(bytes), ec);
  return !ec;
}

// Builds one client frame, which the WebSocket protocol requires to be masked. A final text frame
// (opcode 1) starts with 0x81, a non-final one with 0x01. The fixed key makes equal input give
// equal bytes.
std::string WsClient::frame(const std::string &payload, int opcode, bool fin) {
  static const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::string f;
  f += (char)((fin ? 0x80 : 0x00) | (opcode & 0x0f));
  size_t n = payload.size();
  // The length takes the shortest form, high byte first, with 0x80 as the mask bit: 125 gives fd,
  // 300 gives fe 01 2c, and 65536 gives ff and eight bytes.
  if (n < 126) {
    f += (char)(0x80 | n);
  } else if (n <= 0xffff) {
    f += (char)(0x80 | 126);
    f += (char)(n >> 8);
    f += (char)(n & 0xff);
  } else {
    f += (char)(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      f += (char)((n >> shift) & 0xff);
  }
  f.append((const char *)key, 4);
  for (size_t i = 0; i < n; i++)
    f += (char)(payload[i] ^ key[i % 4]);
  return f;
}

void WsClient::close() {
  // The check makes a second close(), or the destructor after it, do nothing.
  if (impl_->ws.next_layer().is_open()) impl_->shut();
}
