// The web layer's WebSocket side, driven over loopback sockets.
#include "web/web_internal.h"
#include "web_harness.h"

using namespace webtest;

namespace {

std::vector<std::string> ws_messages(const Harness &h) {
  std::vector<std::string> out;
  for (const Event *e : h.of(MG_REQUEST))
    if (e->is_websocket) out.push_back(e->content);
  return out;
}

TEST(WebSocket, UpgradeOnAnyPathWithEventsInOrder) {
  for (const char *path : {"/ws", "//ws", "/", "/any/thing?x=1"}) {
    Harness h;
    std::string host_seen;
    h.behaviour = [&](struct mg_connection *conn, enum mg_event ev) {
      if (ev == MG_REQUEST && conn->is_websocket) {
        const char *host = mg_get_header(conn, "host");
        host_seen = host != nullptr ? host : "<none>";
      }
      return Harness::default_behaviour(conn, ev);
    };
    ASSERT_EQ(h.listen(), nullptr);
    WsClient c(&h, path);
    ASSERT_TRUE(c.upgraded()) << path << "\n" << c.handshake;
    EXPECT_NE(
        c.handshake.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="),
        std::string::npos);
    c.send(ws_frame("MPD_API_GET_OUTPUTS"));
    ASSERT_TRUE(h.poll_until([&] { return ws_messages(h).size() == 1; }));
    std::vector<int> order;
    for (const Event &e : h.events)
      order.push_back(e.ev);
    EXPECT_EQ(order,
              (std::vector<int>{MG_WS_HANDSHAKE, MG_WS_CONNECT, MG_REQUEST}))
        << path;
    EXPECT_EQ(host_seen, "127.0.0.1:" + std::to_string(h.port));
  }
}

TEST(WebSocket, FramesInOneWriteArriveIntactInOrderEmptyOnesDropped) {
  Harness h;
  ASSERT_EQ(h.listen(), nullptr);
  WsClient c(&h);
  ASSERT_TRUE(c.upgraded());
  std::string medium(300, 'm');
  c.send(ws_frame("MPD_API_SET_PAUSE") + ws_frame("") +
         ws_frame("MPD_API_SET_VOLUME,40") + ws_frame(medium) +
         ws_frame("", 1) + ws_frame("x"));
  ASSERT_TRUE(h.poll_until([&] { return ws_messages(h).size() >= 4; }));
  h.poll(20);
  EXPECT_EQ(ws_messages(h),
            (std::vector<std::string>{"MPD_API_SET_PAUSE",
                                      "MPD_API_SET_VOLUME,40", medium, "x"}));
  for (const Event *e : h.of(MG_REQUEST))
    EXPECT_TRUE(e->content_terminated) << e->content;
  EXPECT_EQ(h.count(MG_CLOSE), 0);
  // A message in several fragments reaches the handler as one.
  c.send(ws_frame("MPD_API_", 1, false) + ws_frame("SET_PLAY", 0, true));
  ASSERT_TRUE(h.poll_until([&] { return ws_messages(h).size() == 5; }));
  EXPECT_EQ(ws_messages(h).back(), "MPD_API_SET_PLAY");
}

TEST(WebSocket, WritesAreSingleUnmaskedTextFramesWithStandardLengths) {
  Harness h;
  ASSERT_EQ(h.listen(), nullptr);
  WsClient c(&h);
  ASSERT_TRUE(c.upgraded());
  h.poll_until([&] { return h.count(MG_WS_CONNECT) == 1; });
  struct mg_connection *conn = mg_next(h.server, nullptr);
  ASSERT_NE(conn, nullptr);
  struct Case {
    size_t len;
    std::string header;
  } cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {102400, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x90\x00", 10)},
  };
  for (const Case &k : cases) {
    std::string payload(k.len, 'p');
    if (k.len > 0) payload[k.len - 1] = 'E';
    EXPECT_EQ(
        mg_websocket_write(conn, WEBSOCKET_OPCODE_TEXT, payload.data(), k.len),
        k.len);
    Frame f = read_frame(c);
    EXPECT_EQ(f.header, k.header) << k.len;
    EXPECT_FALSE(f.masked);
    EXPECT_TRUE(f.payload == payload) << k.len;
  }
  // Queued back to back, each write stays its own frame, in order.
  for (const char *m : {"one", "two", "three"})
    mg_websocket_write(conn, WEBSOCKET_OPCODE_TEXT, m, strlen(m));
  for (const char *m : {"one", "two", "three"})
    EXPECT_EQ(read_frame(c).payload, m);
  // A plain HTTP connection gets no frame bytes.
  Client plain(&h);
  plain.send(get("/x"));
  ASSERT_TRUE(h.poll_until([&] { return h.count(MG_AUTH) == 1; }));
  EXPECT_EQ(mg_websocket_write(h.of(MG_AUTH)[0]->conn, 1, "zz", 2), 0u);
}

// The server's record of the harness's one WebSocket client.
struct mg_connection *established(Harness &h) {
  h.poll_until([&] { return h.count(MG_WS_CONNECT) == 1; });
  return mg_next(h.server, nullptr);
}

// Frames queued outside a poll (as the tick does) wait for the next pass
// and then leave together, each one whole.
TEST(WebSocket, FramesOfOnePassLeaveTogether) {
  Harness h;
  ASSERT_EQ(h.listen(), nullptr);
  WsClient c(&h);
  ASSERT_TRUE(c.upgraded());
  struct mg_connection *conn = established(h);
  std::string medium(300, 'm'), large(70000, 'L');
  for (const std::string *m : {&medium, &large})
    mg_websocket_write(conn, WEBSOCKET_OPCODE_TEXT, m->data(), m->size());
  mg_websocket_write(conn, WEBSOCKET_OPCODE_TEXT, "", 0);
  c.drain();
  EXPECT_TRUE(c.in.empty()); // nothing has gone before the pass
  h.poll(0);
  c.drain();
  EXPECT_EQ(c.in.size(), 4 + 300 + 10 + 70000 + 2u);
  EXPECT_EQ(read_frame(c).payload, medium);
  EXPECT_TRUE(read_frame(c).payload == large);
  Frame empty = read_frame(c);
  EXPECT_EQ(empty.first_byte, 0x81);
  EXPECT_EQ(empty.payload, "");
}

// A ping from the page arrives while a long write is still under way: its
// pong must wait for the end of that write, never land inside a frame.
TEST(WebSocket, PongNeverSplitsAFrameBeingWritten) {
  Harness h;
  ASSERT_EQ(h.listen(), nullptr);
  WsClient c(&h, "/ws", 4096);
  ASSERT_TRUE(c.upgraded());
  struct mg_connection *conn = established(h);
  std::string big(100000, 'b');
  const int frames = 35;
  for (int i = 0; i < frames; i++) {
    big[0] = (char)('A' + i % 26);
    mg_websocket_write(conn, WEBSOCKET_OPCODE_TEXT, big.data(), big.size());
  }
  for (int i = 0; i < 5; i++)
    h.poll(2); // the write fills the socket and waits for room
  c.send(ws_frame("hi", 9));
  for (int i = 0; i < 5; i++)
    h.poll(2); // Beast reads the ping and wants to answer it
  int data = 0, pongs = 0;
  for (int i = 0; i < frames + 1; i++) {
    Frame f = read_frame(c, 5000);
    if (f.first_byte == 0x8a) {
      EXPECT_EQ(f.payload, "hi");
      pongs++;
      continue;
    }
    ASSERT_EQ(f.first_byte, 0x81) << "frame " << i;
    ASSERT_EQ(f.payload.size(), big.size());
    EXPECT_EQ(f.payload[0], (char)('A' + data % 26));
    EXPECT_EQ(f.payload.find_first_not_of('b', 1), std::string::npos);
    data++;
  }
  EXPECT_EQ(data, frames);
  EXPECT_EQ(pongs, 1);
  EXPECT_EQ(h.count(MG_CLOSE), 0);
}

// One page's message makes a frame for another page (as a command's
// broadcast does) in the same pass in which that page's ping is answered:
// the frame is queued while Beast's pong is still being written, and must
// wait for it rather than start a second write beside it.
TEST(WebSocket, OneWriteAtATimeWhenABroadcastMeetsAPong) {
  Harness h;
  struct mg_connection *pinged = nullptr;
  h.behaviour = [&](struct mg_connection *conn, enum mg_event ev) {
    if (ev == MG_REQUEST && conn->is_websocket && pinged != nullptr)
      mg_websocket_write(pinged, WEBSOCKET_OPCODE_TEXT, "state", 5);
    return Harness::default_behaviour(conn, ev);
  };
  ASSERT_EQ(h.listen(), nullptr);
  WsClient a(&h);
  ASSERT_TRUE(a.upgraded());
  pinged = established(h);
  WsClient b(&h);
  ASSERT_TRUE(b.upgraded());
  ASSERT_TRUE(h.poll_until([&] { return h.count(MG_WS_CONNECT) == 2; }));
  size_t overlaps = ws_overlapping_writes();
  for (int round = 0; round < 5; round++) {
    b.send(ws_frame("x"));
    a.send(ws_frame("hi", 9));
    std::multiset<std::string> got;
    for (int i = 0; i < 2; i++) {
      Frame f = read_frame(a);
      got.insert(std::to_string(f.first_byte) + " " + f.payload);
    }
    EXPECT_EQ(got, (std::multiset<std::string>{"129 state", "138 hi"}));
  }
  EXPECT_EQ(ws_overlapping_writes(), overlaps);
  EXPECT_EQ(h.count(MG_CLOSE), 0);
}

TEST(WebSocket, MessagesOver64KiBCloseOnlyThatConnection) {
  Harness h;
  ASSERT_EQ(h.listen(), nullptr);
  WsClient big(&h), other(&h);
  ASSERT_TRUE(big.upgraded() && other.upgraded());
  big.send(ws_frame(std::string(65536, 'a')));
  ASSERT_TRUE(h.poll_until([&] { return ws_messages(h).size() == 1; }));
  EXPECT_EQ(ws_messages(h)[0].size(), 65536u);
  big.send(ws_frame(std::string(65537, 'b')));
  EXPECT_TRUE(big.closed_by_peer());
  EXPECT_TRUE(h.poll_until([&] { return h.count(MG_CLOSE) == 1; }));
  other.send(ws_frame("still here"));
  ASSERT_TRUE(h.poll_until([&] { return ws_messages(h).size() == 2; }));
  EXPECT_EQ(ws_messages(h)[1], "still here");
  h.poll(50);
  EXPECT_EQ(ws_messages(h).size(), 2u); // the oversized message never arrived
}

// The server side of the one client connection, found among this process's
// descriptors by the server's port and the client's own port.
int server_side_of(const Client &c, int server_port) {
  sockaddr_in mine{};
  socklen_t len = sizeof(mine);
  getsockname(c.fd, (sockaddr *)&mine, &len);
  for (int fd = 3; fd < 1024; fd++) {
    sockaddr_in local{}, peer{};
    socklen_t l1 = sizeof(local), l2 = sizeof(peer);
    if (fd != c.fd && getsockname(fd, (sockaddr *)&local, &l1) == 0 &&
        getpeername(fd, (sockaddr *)&peer, &l2) == 0 &&
        ntohs(local.sin_port) == server_port && peer.sin_port == mine.sin_port)
      return fd;
  }
  return -1;
}

TEST(WebSocket, UpgradePipelinedBehindAnAnswerWaitsForIt) {
  std::string big(200000, 'b');
  Harness h;
  h.behaviour = [&](struct mg_connection *conn, enum mg_event ev) {
    if (ev == MG_REQUEST && !conn->is_websocket) {
      mg_send_data(conn, big.data(), (int)big.size());
      return 1;
    }
    return Harness::default_behaviour(conn, ev);
  };
  ASSERT_EQ(h.listen(), nullptr);
  Client c(&h, 4096);
  c.send(get("/warm-up"));
  c.take_chunked_answer();
  // Small buffers on both sides: the answer cannot leave in one write, so
  // the upgrade behind it is read while it is still going out.
  int server_fd = server_side_of(c, h.port);
  ASSERT_GE(server_fd, 0);
  int small = 4096;
  setsockopt(server_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  c.send(get("/big") +
         ws_upgrade("/ws", "127.0.0.1:" + std::to_string(h.port)));
  std::string answer = c.take_chunked_answer();
  EXPECT_TRUE(answer ==
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n30D40\r\n" +
                  big + "\r\n0\r\n\r\n")
      << answer.size() << " bytes: " << answer.substr(0, 60);
  std::string handshake = c.take_through("\r\n\r\n");
  EXPECT_EQ(handshake.rfind("HTTP/1.1 101", 0), 0u) << handshake.substr(0, 60);
  c.send(ws_frame("after"));
  EXPECT_TRUE(h.poll_until([&] { return h.count(MG_REQUEST) == 3; }));
  EXPECT_EQ(h.count(MG_CLOSE), 0);
}

TEST(WebSocket, ForeignOriginIsRefused) {
  struct Case {
    std::string origin_header;
    bool accepted;
  } cases[] = {
      {"", true},
      {"Origin: http://127.0.0.1:PORT\r\n", true},
      {"Origin: HTTP://127.0.0.1:PORT\r\n", true},
      {"Origin: https://127.0.0.1:PORT/\r\n", true},
      {"Origin: http://evil.example\r\n", false},
      {"Origin: http://127.0.0.1:1\r\n", false},
      {"Origin: http://127.0.0.1\r\n", false},
      {"Origin: null\r\n", false},
  };
  for (const Case &k : cases) {
    Harness h;
    ASSERT_EQ(h.listen(), nullptr);
    std::string port = std::to_string(h.port);
    std::string origin = k.origin_header;
    size_t at = origin.find("PORT");
    if (at != std::string::npos) origin.replace(at, 4, port);
    Client c(&h);
    c.send(ws_upgrade("/ws", "127.0.0.1:" + port, origin));
    std::string head = c.take_through("\r\n\r\n");
    if (k.accepted) {
      EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << origin << head;
    } else {
      EXPECT_EQ(head.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u)
          << origin << head;
      EXPECT_TRUE(c.closed_by_peer()) << origin;
      EXPECT_EQ(h.count(MG_WS_CONNECT), 0);
    }
  }
}

// The key must be 16 bytes in base64; anything else is no handshake.
TEST(WebSocket, MalformedKeyGets400) {
  struct Case {
    const char *key;
    bool accepted;
  } cases[] = {
      {"dGhlIHNhbXBsZSBub25jZQ==", true},
      {"AAAAAAAAAAAAAAAAAAAA+/==", true},
      {"abc", false},
      {"dGhlIHNhbXBsZSBub25jZQ", false},
      {"dGhlIHNhbXBsZSBub25jZQ=", false},
      {"dGhlIHNhbXBsZSBub25jZQ===", false},
      {"dGhlIHNhbXBsZSBub25jZQQ=", false}, // 17 bytes
      {"dGhlIHNhbXBsZSBub25j*Q==", false},
  };
  for (const Case &k : cases) {
    Harness h;
    ASSERT_EQ(h.listen(), nullptr);
    std::string upgrade =
        ws_upgrade("/ws", "127.0.0.1:" + std::to_string(h.port));
    size_t at = upgrade.find("dGhlIHNhbXBsZSBub25jZQ==");
    upgrade.replace(at, 24, k.key);
    Client c(&h);
    c.send(upgrade);
    std::string head = c.take_through("\r\n\r\n");
    if (k.accepted) {
      EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << k.key << head;
    } else {
      EXPECT_EQ(head.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u)
          << k.key << head;
      EXPECT_TRUE(c.closed_by_peer()) << k.key;
      EXPECT_EQ(h.count(MG_WS_HANDSHAKE), 0) << k.key;
    }
  }
}

TEST(WebSocket, CloseEventExactlyOnceWhicheverSideEnds) {
  Harness h;
  // Each connection carries an id in connection_param, like the page marks.
  int next_id = 0;
  std::vector<int> closed_ids;
  h.behaviour = [&](struct mg_connection *conn, enum mg_event ev) {
    if (ev == MG_WS_CONNECT) conn->connection_param = new int(++next_id);
    if (ev == MG_CLOSE) {
      int *id = static_cast<int *>(conn->connection_param);
      closed_ids.push_back(id != nullptr ? *id : -1);
      delete id;
      conn->connection_param = nullptr;
    }
    // "bye" is answered, then the handler asks for the close.
    if (ev == MG_REQUEST && conn->is_websocket &&
        strcmp(conn->content, "bye") == 0) {
      mg_websocket_write(conn, WEBSOCKET_OPCODE_TEXT, "last words", 10);
      return 0;
    }
    return Harness::default_behaviour(conn, ev);
  };
  ASSERT_EQ(h.listen(), nullptr);
  WsClient dropped(&h), closing_frame(&h), asked(&h);
  ASSERT_TRUE(dropped.upgraded() && closing_frame.upgraded() &&
              asked.upgraded());

  dropped.close_now();
  ASSERT_TRUE(h.poll_until([&] { return h.count(MG_CLOSE) == 1; }));

  // A close frame is answered and the connection ends once the browser
  // drops its side, as browsers do.
  closing_frame.send(ws_frame(std::string("\x03\xe8", 2), 8)); // close, 1000
  EXPECT_EQ(read_frame(closing_frame).first_byte, 0x88);
  closing_frame.close_now();
  ASSERT_TRUE(h.poll_until([&] { return h.count(MG_CLOSE) == 2; }));

  asked.send(ws_frame("bye"));
  EXPECT_EQ(read_frame(asked).payload,
            "last words"); // written before the close
  EXPECT_TRUE(asked.closed_by_peer());
  ASSERT_TRUE(h.poll_until([&] { return h.count(MG_CLOSE) == 3; }));

  WsClient at_destroy(&h);
  ASSERT_TRUE(at_destroy.upgraded());
  h.poll(20);
  mg_destroy_server(&h.server);
  EXPECT_EQ(closed_ids, (std::vector<int>{1, 2, 3, 4}));
}

TEST(WebSocket, PeerThatStopsReadingIsClosedOthersUnharmed) {
  Harness h;
  ASSERT_EQ(h.listen(), nullptr);
  WsClient stalled(&h, "/ws", 4096), healthy(&h);
  ASSERT_TRUE(stalled.upgraded() && healthy.upgraded());
  h.poll_until([&] { return h.count(MG_WS_CONNECT) == 2; });
  struct mg_connection *healthy_conn = mg_next(h.server, nullptr);
  struct mg_connection *stalled_conn = mg_next(h.server, healthy_conn);
  std::string push(100000, 's');
  // Once a second like the status push, but far faster: 12 MB unread.
  for (int i = 0; i < 120 && h.count(MG_CLOSE) == 0; i++) {
    mg_websocket_write(stalled_conn, WEBSOCKET_OPCODE_TEXT, push.data(),
                       push.size());
    mg_websocket_write(healthy_conn, WEBSOCKET_OPCODE_TEXT, "ok", 2);
    h.poll(1);
    healthy.drain();
  }
  ASSERT_TRUE(h.poll_until([&] { return h.count(MG_CLOSE) == 1; }));
  EXPECT_EQ(h.of(MG_CLOSE)[0]->conn, stalled_conn);
  healthy.send(ws_frame("alive"));
  EXPECT_TRUE(h.poll_until([&] { return ws_messages(h).size() == 1; }));
}

TEST(WebSocket, SilentConnectionGetsPing) {
  Harness h;
  ASSERT_EQ(h.listen(), nullptr);
  WsClient c(&h);
  ASSERT_TRUE(c.upgraded());
  auto start = std::chrono::steady_clock::now();
  Frame f = read_frame(c, 9000);
  double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_EQ(f.first_byte, 0x89); // FIN + ping
  EXPECT_GE(waited, 5.5);
  EXPECT_LE(waited, 8.0);
  EXPECT_EQ(h.count(MG_CLOSE), 0);
}

} // namespace
