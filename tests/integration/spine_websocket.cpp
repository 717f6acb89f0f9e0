// WebSocket through the real binary: upgrade on any path, the Origin check,
// and frames as the dispatcher sees them (several per TCP write, empty
// ones). No MPD runs here: "MPD_API_GET_MPDHOST" is answered in every link
// state, so its reply shows that a frame reached the dispatcher.
#include <gtest/gtest.h>

#include <chrono>

#include "http_client.h"
#include "kelp_process.h"
#include "ws_client.h"

namespace {

const char *const kGetHost = "MPD_API_GET_MPDHOST";
const char *const kHostReply = "\"type\":\"mpdhost\"";

class WebSocket : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    kelp_ = new KelpProcess();
    KelpOptions o;
    // An MPD port where nothing listens: the link stays offline.
    // kelp.local stands for a name the appliance is reached under.
    o.args = {"-p", std::to_string(free_loopback_port()), "-a", "kelp.local"};
    ASSERT_TRUE(kelp_->start(o)) << kelp_->err();
  }
  static void TearDownTestSuite() {
    delete kelp_;
    kelp_ = nullptr;
  }
  static int port() { return kelp_->port(); }
  static std::string host() { return "127.0.0.1:" + std::to_string(port()); }

  // The host replies among everything received until `expected` of them
  // have come (10 s at most: a busy machine may be slow) and in the next
  // `ms`, where one more would show (the offline link also pushes
  // connection errors now and then).
  static int host_replies(WsClient &ws, int expected, int ms) {
    int n = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (n < expected && std::chrono::steady_clock::now() < end)
      if (auto m = ws.receive(500))
        n += m->find(kHostReply) != std::string::npos;
    for (const auto &m : ws.collect(ms))
      n += m.find(kHostReply) != std::string::npos;
    return n;
  }

  static KelpProcess *kelp_;
};
KelpProcess *WebSocket::kelp_ = nullptr;

TEST_F(WebSocket, UpgradeOnAnyPath) {
  for (const char *path :
       {"/ws", "//ws", "/", "/some/other/path?x=1", "/index.html"}) {
    SCOPED_TRACE(path);
    WsClient ws;
    ASSERT_TRUE(ws.connect(port(), path)) << ws.handshake_status();
    EXPECT_EQ(ws.handshake_status(), 101);
    ASSERT_TRUE(ws.send(kGetHost));
    EXPECT_TRUE(ws.receive_containing(kHostReply));
  }
}

// A page of another site must not drive the appliance from a visitor's
// browser; the page itself and non-browser clients must still get in.
TEST_F(WebSocket, ForeignOriginIsRefused) {
  std::string p = std::to_string(port());
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool accepted;
  } cases[] = {
      {{}, true},
      {{{"Origin", "http://127.0.0.1:" + p}}, true},
      {{{"Host", "kelp.local:" + p}, {"Origin", "http://kelp.local:" + p}},
       true},
      {{{"Origin", "http://evil.example"}}, false},
      {{{"Origin", "http://evil.example:" + p}}, false},
      {{{"Origin", "http://127.0.0.1:" + std::to_string(port() + 1)}}, false},
      {{{"Host", "kelp.local:" + p}, {"Origin", "http://127.0.0.1:" + p}},
       false},
  };
  for (const auto &c : cases) {
    std::string trace;
    for (const auto &h : c.headers)
      trace += h.first + ": " + h.second + "; ";
    SCOPED_TRACE(trace);
    WsClient ws;
    EXPECT_EQ(ws.connect(port(), "/ws", c.headers), c.accepted);
    EXPECT_EQ(ws.handshake_status(), c.accepted ? 101 : 403);
    if (c.accepted) {
      ASSERT_TRUE(ws.send(kGetHost));
      EXPECT_TRUE(ws.receive_containing(kHostReply));
    }
  }
}

TEST_F(WebSocket, FramesSharingOneWriteAreEachDispatched) {
  WsClient ws;
  ASSERT_TRUE(ws.connect(port()));
  ASSERT_TRUE(
      ws.send_raw(WsClient::frame(kGetHost) + WsClient::frame(kGetHost)));
  EXPECT_EQ(host_replies(ws, 2, 1500), 2);

  // Three, with an empty frame between and a large frame (16-bit length)
  // whose payload is not a command.
  std::string big(3000, 'z');
  ASSERT_TRUE(ws.send_raw(WsClient::frame(kGetHost) + WsClient::frame("") +
                          WsClient::frame(big) + WsClient::frame(kGetHost)));
  EXPECT_EQ(host_replies(ws, 2, 1500), 2);
  EXPECT_TRUE(ws.is_open());
}

TEST_F(WebSocket, FrameSplitAcrossWritesIsDispatchedOnce) {
  WsClient ws;
  ASSERT_TRUE(ws.connect(port()));
  std::string f = WsClient::frame(kGetHost);
  ASSERT_TRUE(ws.send_raw(f.substr(0, 5)));
  EXPECT_EQ(host_replies(ws, 0, 300), 0);
  ASSERT_TRUE(ws.send_raw(f.substr(5)));
  EXPECT_EQ(host_replies(ws, 1, 1500), 1);
}

TEST_F(WebSocket, EmptyFrameKeepsTheConnection) {
  WsClient ws;
  ASSERT_TRUE(ws.connect(port()));
  for (int opcode : {1, 2}) { // text, binary
    SCOPED_TRACE(opcode);
    ASSERT_TRUE(ws.send_raw(WsClient::frame("", opcode)));
    EXPECT_EQ(host_replies(ws, 0, 300), 0);
    ASSERT_TRUE(ws.is_open());
    ASSERT_TRUE(ws.send(kGetHost));
    EXPECT_TRUE(ws.receive_containing(kHostReply));
  }
}

TEST_F(WebSocket, ManyPagesAtOnceEachGetTheirOwnReply) {
  const int kPages = 20;
  std::vector<std::unique_ptr<WsClient>> pages;
  for (int i = 0; i < kPages; i++) {
    pages.push_back(std::make_unique<WsClient>());
    ASSERT_TRUE(pages.back()->connect(port()));
  }
  ASSERT_TRUE(pages[7]->send(kGetHost));
  EXPECT_TRUE(pages[7]->receive_containing(kHostReply));
  for (int i = 0; i < kPages; i++) {
    if (i != 7) {
      EXPECT_EQ(host_replies(*pages[i], 0, i == 0 ? 300 : 0), 0) << i;
    }
  }
  // Plain HTTP is served alongside the open sockets.
  auto r = http_get(port(), "/css/mpd.css");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

} // namespace
