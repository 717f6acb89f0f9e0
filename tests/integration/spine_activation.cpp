// The listening socket and the idle stop through the real binary: a socket
// passed as under systemd (by hand and by systemd-socket-activate), two
// passed sockets, the stop request that repeats while no client is
// connected, and none at all for a kelp that bound its own socket. The
// fake systemd-run records each request instead of acting.
#include <gtest/gtest.h>

#include <unistd.h>

#include "http_client.h"
#include "kelp_process.h"
#include "ws_client.h"

namespace {

const char *const kIdleLine = "connection is nothing. stop kelp.\n";

std::string closed_port() { return std::to_string(free_loopback_port()); }

std::string index_html() {
  return read_test_file(std::string(KELP_SOURCE_DIR) + "/htdocs/index.html");
}

void sleep_ms(int ms) { usleep(ms * 1000); }

TEST(Activation, PassedSocketIsServedAndWebportIgnored) {
  KelpProcess kelp;
  KelpOptions o;
  o.activation_sockets = 1;
  int webport = free_loopback_port();
  o.args = {"-w", "127.0.0.1:" + std::to_string(webport), "-p", closed_port()};
  ASSERT_TRUE(kelp.start(o)) << kelp.err();
  auto r = http_get(kelp.port(), "/");
  ASSERT_TRUE(r) << kelp.err();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body == index_html());
  EXPECT_FALSE(wait_port_open(webport, 200));
  // The passed socket is no longer a lone listener once a page is open.
  WsClient ws;
  EXPECT_TRUE(ws.connect(kelp.port()));
}

TEST(Activation, TwoPassedSocketsAreRefused) {
  KelpProcess kelp;
  KelpOptions o;
  o.activation_sockets = 2;
  o.args = {"-p", closed_port()};
  kelp.start(o); // the kernel accepts on the socket even if kelp never does
  EXPECT_EQ(kelp.wait_exit(5000).value_or(-1), 1);
  EXPECT_EQ(kelp.err(), "Mongoose error: Cannot bind to port\n");
}

// systemd-socket-activate holds the socket and starts kelp at the first
// connection: that waiting connection is accepted before the first idle
// test, so no stop is requested until it goes.
TEST(Activation, FirstConnectionUnderSocketActivateIsServedBeforeAnyStop) {
  KelpProcess kelp;
  KelpOptions o;
  int port = free_loopback_port();
  o.listen = false;
  // It hands on only the environment named here.
  o.wrapper = {"systemd-socket-activate",
               "-l",
               "127.0.0.1:" + std::to_string(port),
               "-E",
               "PATH",
               "-E",
               "KELP_SYSROOT",
               "-E",
               "ASAN_OPTIONS",
               "-E",
               "UBSAN_OPTIONS"};
  o.args = {"-p", closed_port()};
  ASSERT_TRUE(kelp.start(o));
  HttpClient first;
  for (int i = 0; i < 100 && !first.connect(port); i++)
    sleep_ms(30);
  ASSERT_GE(first.fd(), 0) << kelp.err();
  sleep_ms(1200);
  EXPECT_TRUE(kelp.fake_calls().empty()) << kelp.err();
  EXPECT_EQ(kelp.count_output(kIdleLine), 0);
  ASSERT_TRUE(first.send("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = first.read_response();
  ASSERT_TRUE(r) << kelp.err();
  EXPECT_TRUE(r->body == index_html());
  first.close();
  // Gone: only the listener is left, and the stop requests begin.
  EXPECT_TRUE(kelp.wait_for_output(kIdleLine, 3000)) << kelp.err();
  // The line is written just before the stop command starts; give the
  // recording stand-in a moment to log its call.
  for (int i = 0; i < 100 && kelp.fake_calls().empty(); i++)
    sleep_ms(20);
  EXPECT_FALSE(kelp.fake_calls().empty());
}

TEST(IdleStop, RepeatsWhileNoClientAndPausesWhileOneIsConnected) {
  KelpProcess kelp;
  KelpOptions o;
  o.activation_sockets = 1;
  o.args = {"-p", closed_port()};
  ASSERT_TRUE(kelp.start(o)) << kelp.err();
  ASSERT_TRUE(kelp.wait_for_output(kIdleLine, 3000, 3)) << kelp.err();
  auto calls = kelp.fake_calls();
  ASSERT_GE(calls.size(), 2u);
  for (const auto &c : calls)
    EXPECT_EQ(c, "[systemctl][stop][kelp]");
  // The line is written before each request, once per request.
  int lines = kelp.count_output(kIdleLine);
  EXPECT_LE(lines - (int)kelp.fake_calls().size(), 1);
  EXPECT_GE(lines - (int)kelp.fake_calls().size(), 0);

  enum Holder { kWebSocket, kPlainTcp, kKeptAliveHttp };
  for (Holder holder : {kWebSocket, kPlainTcp, kKeptAliveHttp}) {
    SCOPED_TRACE(holder);
    WsClient ws;
    HttpClient tcp;
    if (holder == kWebSocket) {
      ASSERT_TRUE(ws.connect(kelp.port()));
    } else {
      ASSERT_TRUE(tcp.connect(kelp.port()));
      if (holder == kKeptAliveHttp) {
        ASSERT_TRUE(tcp.send("GET /css/mpd.css HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(tcp.read_response());
      }
    }
    sleep_ms(400); // let a pass under way finish
    size_t held = kelp.fake_calls().size();
    sleep_ms(1500);
    EXPECT_EQ(kelp.fake_calls().size(), held);
    ws.close();
    tcp.close();
    size_t resumed = held;
    for (int i = 0; i < 150 && resumed <= held + 1; i++) {
      sleep_ms(20);
      resumed = kelp.fake_calls().size();
    }
    EXPECT_GT(resumed, held + 1);
  }

  // A failing stop command changes nothing: it is asked again and again,
  // and the server keeps serving.
  kelp.set_fake_status("systemd-run", 1);
  size_t before = kelp.fake_calls().size();
  sleep_ms(800);
  EXPECT_GE(kelp.fake_calls().size(), before + 2);
  auto r = http_get(kelp.port(), "/css/mpd.css");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(kelp.running());
}

// Started by hand (or as a service without its socket), nothing would
// start kelp again after a stop: it never asks for one, alone or after a
// page has come and gone.
TEST(IdleStop, NeverAskedForWhenKelpBoundItsOwnSocket) {
  KelpProcess kelp;
  KelpOptions o;
  o.args = {"-p", closed_port()};
  ASSERT_TRUE(kelp.start(o)) << kelp.err();
  sleep_ms(3000);
  {
    WsClient ws;
    ASSERT_TRUE(ws.connect(kelp.port()));
    auto r = http_get(kelp.port(), "/css/mpd.css");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  sleep_ms(600);
  EXPECT_EQ(kelp.count_output(kIdleLine), 0) << kelp.err();
  EXPECT_TRUE(kelp.fake_calls().empty());
  EXPECT_TRUE(kelp.running());
}

} // namespace
