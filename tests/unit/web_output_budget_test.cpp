// The web layer's output memory: shared buffers held by reference, and the
// one budget for every connection's queued output.
#include "web_harness.h"

using namespace webtest;

namespace {

const size_t MiB = 1024 * 1024;

// WebSocket clients that read nothing (a small receive window, so that
// little of what is queued leaves the server), all established.
std::vector<std::unique_ptr<WsClient>> stalled_pages(Harness &h, int n) {
  std::vector<std::unique_ptr<WsClient>> pages;
  int before = h.count(MG_WS_CONNECT);
  for (int i = 0; i < n; i++)
    pages.push_back(std::make_unique<WsClient>(&h, "/ws", 4096));
  h.poll_until([&] { return h.count(MG_WS_CONNECT) == before + n; });
  return pages;
}

std::vector<struct mg_connection *> connections(Harness &h) {
  std::vector<struct mg_connection *> out;
  for (struct mg_connection *c = mg_next(h.server, nullptr); c != nullptr;
       c = mg_next(h.server, c))
    out.push_back(c);
  return out;
}

int copies_taken(Harness &h, const std::string &copy) {
  int taken = 0;
  for (struct mg_connection *c : connections(h))
    taken += mg_websocket_write(c, WEBSOCKET_OPCODE_TEXT, copy.data(),
                                copy.size()) == copy.size();
  return taken;
}

TEST(OutputBudget, SharedFrameCountsOnceCopiesUntilTheBudgetIsFull) {
  Harness h;
  ASSERT_EQ(h.listen(), nullptr);
  auto pages = stalled_pages(h, 69);
  // The newest page, which gets the first copy, reads at its own pace.
  pages.push_back(std::make_unique<WsClient>(&h));
  h.poll_until([&] { return h.count(MG_WS_CONNECT) == 70; });
  ASSERT_EQ(h.count(MG_WS_CONNECT), 70);

  // 70 x 3 MiB would be 210 MiB as copies; shared, it is 3 MiB once.
  std::string picture(3 * MiB, 'p');
  picture[0] = '<';
  struct mg_buffer *buf = mg_buffer_new(picture.data(), picture.size());
  ASSERT_NE(buf, nullptr);
  for (struct mg_connection *c : connections(h))
    EXPECT_EQ(mg_websocket_write_buffer(c, WEBSOCKET_OPCODE_TEXT, buf),
              picture.size());
  mg_buffer_unref(buf); // the queues hold their own references
  h.poll(5);
  EXPECT_EQ(h.count(MG_CLOSE), 0);

  // Copies count each: the pages whose copy no longer fits are closed,
  // those before them keep theirs.
  std::string copy(MiB - 64, 'c'); // with the frame headers: 4 MiB a page
  EXPECT_EQ(copies_taken(h, copy), 61);
  h.poll(5);
  EXPECT_EQ(h.count(MG_CLOSE), 9);

  // A page that reads gets both frames whole.
  WsClient *reader = pages.back().get();
  Frame f = read_frame(*reader, 10000);
  EXPECT_EQ(f.first_byte, 0x81);
  EXPECT_TRUE(f.payload == picture);
  EXPECT_TRUE(read_frame(*reader, 10000).payload == copy);

  // Closing gives the budget back.
  pages.clear();
  ASSERT_TRUE(h.poll_until([&] { return h.count(MG_CLOSE) == 70; }));
  pages = stalled_pages(h, 70);
  EXPECT_EQ(copies_taken(h, copy), 64);
}

// A plain request whose body the budget cannot take gets 503 in place of
// its whole answer and is closed; once the budget has room it is answered.
TEST(OutputBudget, PlainAnswerOverTheBudgetBecomes503) {
  Harness h;
  std::string body(2 * MiB, 'b');
  struct mg_buffer *shared = mg_buffer_new(body.data(), body.size());
  h.behaviour = [&](struct mg_connection *conn, enum mg_event ev) {
    if (ev == MG_AUTH) return 1;
    if (ev != MG_REQUEST || conn->is_websocket) return 0;
    mg_send_header(conn, "Content-Type", "text/plain");
    if (strcmp(conn->uri, "/shared") == 0)
      mg_send_body_buffer(conn, shared);
    else if (strcmp(conn->uri, "/chunked") == 0)
      mg_send_data(conn, body.data(), (int)body.size());
    else
      mg_send_body(conn, body.data(), body.size());
    return 1;
  };
  ASSERT_EQ(h.listen(), nullptr);
  auto pages = stalled_pages(h, 21);
  ASSERT_EQ(h.count(MG_WS_CONNECT), 21);
  std::string filler(3 * MiB, 'f');
  for (struct mg_connection *c : connections(h))
    mg_websocket_write(c, WEBSOCKET_OPCODE_TEXT, filler.data(), filler.size());
  h.poll(5); // 63 MiB queued

  const std::string refusal = "HTTP/1.1 503 Service Unavailable\r\n"
                              "Content-Type: text/plain\r\n"
                              "Content-Length: 24\r\n"
                              "Connection: close\r\n\r\n"
                              "503 Service Unavailable\n";
  for (const char *path : {"/sized", "/chunked", "/shared"}) {
    Client c(&h);
    c.send(get(path));
    EXPECT_EQ(c.take(refusal.size()), refusal) << path;
    EXPECT_TRUE(c.closed_by_peer()) << path;
  }

  pages.clear();
  ASSERT_TRUE(h.poll_until([&] { return h.count(MG_CLOSE) >= 21 + 3; }));
  for (const char *path : {"/sized", "/chunked", "/shared"}) {
    Client c(&h);
    c.send(get(path));
    std::string head = c.take_through("\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << path << head;
  }
  mg_buffer_unref(shared);
}

} // namespace
