// A WebSocket client for tests (Boost.Beast behind a small interface):
// connect, send text, receive with a time-out, and a raw mode that writes
// hand-built frames. No call waits longer than its time-out.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class WsClient {
public:
  WsClient();
  ~WsClient();
  WsClient(const WsClient &) = delete;
  WsClient &operator=(const WsClient &) = delete;

  // Opens ws://127.0.0.1:port<path> (once per WsClient: a closed client
  // is not reopened). `headers` are added to the upgrade
  // request; a "Host" entry replaces the default "127.0.0.1:port". True
  // once the server answered 101; otherwise handshake_status() tells what
  // it answered (0 when nothing came).
  bool
  connect(int port, const std::string &path = "/ws",
          const std::vector<std::pair<std::string, std::string>> &headers = {},
          int timeout_ms = 3000);
  // HTTP status of the handshake answer (101 on success).
  int handshake_status() const;

  // Sends one text message (one masked frame). False if not open.
  bool send(const std::string &text, int timeout_ms = 2000);
  // The next message received, in arrival order; an empty frame gives "".
  // None when nothing arrives within `timeout_ms` or the connection closed.
  std::optional<std::string> receive(int timeout_ms = 2000);
  // The next message containing `needle`; messages before it are dropped.
  std::optional<std::string> receive_containing(const std::string &needle,
                                                int timeout_ms = 3000);
  // Every message that arrives during the next `ms` milliseconds (plus any
  // already received and not yet taken).
  std::vector<std::string> collect(int ms);

  // Raw mode: writes `bytes` as they are to the socket, in one write.
  bool send_raw(const std::string &bytes);
  // A client frame: FIN bit as given, `opcode` (1 text, 0 continuation,
  // 8 close, 9 ping ...), masked with a fixed key, with the shortest length
  // form.
  static std::string frame(const std::string &payload, int opcode = 1,
                           bool fin = true);

  // True until the connection closed or failed.
  bool is_open() const;
  // Once the server has closed: the code of its close frame (0: none came).
  int close_code() const;
  // Sends a ping and waits for the server's pong; false on time-out or close.
  bool ping(int timeout_ms = 2000);
  // Closes the TCP connection at once (no close handshake).
  void close();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
