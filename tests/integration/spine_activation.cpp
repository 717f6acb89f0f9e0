// The listening socket and the idle stop through the real binary: a socket
// passed as under systemd (by hand and by systemd-socket-activate), two
// passed sockets, a failed start answering its visit, the grace period,
// the stop request that repeats while it fails, the queue that holds new
// visits once it is made, and no request at all for a kelp that bound its
// own socket. The fake systemd-run records each request instead of acting.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "http_client.h"
#include "kelp_process.h"
#include "test_files.h"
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
  o.args = {"-p", closed_port(), "--idle-grace", "0"};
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

// With no grace period and a stop request that fails (no systemd to act
// on it), the request is made again on every pass, pauses while any client
// is connected, and the server keeps serving.
TEST(IdleStop, FailedRequestRepeatsEveryPassAndPausesWhileAClientIsConnected) {
  KelpProcess kelp;
  KelpOptions o;
  o.activation_sockets = 1;
  o.args = {"-p", closed_port(), "--idle-grace", "0"};
  kelp.set_fake_status("systemd-run", 1);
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
  auto r = http_get(kelp.port(), "/css/mpd.css");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(kelp.running());
}

// Once the stop is asked for, kelp accepts nothing more: a new visit waits
// in the socket's queue, for the next start under systemd. When no stop
// comes (nothing here ends kelp), it is served a few seconds later, and
// the stop is asked for again.
TEST(IdleStop, AfterTheRequestNewConnectionsWaitInTheQueue) {
  KelpProcess kelp;
  KelpOptions o;
  o.activation_sockets = 1;
  o.args = {"-p", closed_port(), "--idle-grace", "0"};
  ASSERT_TRUE(kelp.start(o)) << kelp.err();
  ASSERT_TRUE(kelp.wait_for_output(kIdleLine, 3000)) << kelp.err();
  HttpClient waiting;
  ASSERT_TRUE(waiting.connect(kelp.port())); // the kernel's queue takes it
  ASSERT_TRUE(waiting.send("GET /css/mpd.css HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_FALSE(waiting.read_response(1500))
      << "answered after the stop request";
  EXPECT_EQ(kelp.count_output(kIdleLine), 1);
  auto r = waiting.read_response(4000);
  ASSERT_TRUE(r) << kelp.err();
  EXPECT_EQ(r->status, 200);
  waiting.close();
  EXPECT_TRUE(kelp.wait_for_output(kIdleLine, 3000, 2)) << kelp.err();
}

// The grace period: no request while it runs, one once it is over; a
// page that comes and goes starts it anew. The default is 5 s.
TEST(IdleStop, WaitsTheGracePeriodWithNoClientFirst) {
  KelpProcess graced, standard;
  KelpOptions o;
  o.activation_sockets = 1;
  o.args = {"-p", closed_port()};
  ASSERT_TRUE(standard.start(o)) << standard.err();
  o.args.insert(o.args.end(), {"--idle-grace", "2"});
  ASSERT_TRUE(graced.start(o)) << graced.err();
  sleep_ms(1000);
  {
    WsClient ws; // at 1 s: the period begins again when it closes
    ASSERT_TRUE(ws.connect(graced.port()));
    sleep_ms(300);
  }
  sleep_ms(1500);
  EXPECT_EQ(graced.count_output(kIdleLine), 0) << "asked within the period";
  EXPECT_TRUE(graced.wait_for_output(kIdleLine, 2500)) << graced.err();
  EXPECT_EQ(standard.count_output(kIdleLine), 0);
  EXPECT_TRUE(standard.wait_for_output(kIdleLine, 4000)) << standard.err();
}

// A start that fails under socket activation (here a bad option, as a typo
// in the service's options would be) answers the visit that started it
// rather than leaving it queued, which would have systemd start the
// failing kelp again and again.
TEST(Activation, FailedStartAnswersTheWaitingVisit) {
  KelpProcess kelp;
  KelpOptions o;
  int port = free_loopback_port();
  o.listen = false;
  o.wrapper = {"systemd-socket-activate", "-l",
               "127.0.0.1:" + std::to_string(port), "-E", "PATH"};
  o.args = {"--idle-grace", "soon"};
  ASSERT_TRUE(kelp.start(o));
  HttpClient visit;
  for (int i = 0; i < 100 && !visit.connect(port); i++)
    sleep_ms(30);
  ASSERT_GE(visit.fd(), 0) << kelp.err();
  ASSERT_TRUE(visit.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = visit.read_response(5000);
  ASSERT_TRUE(r) << kelp.err();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "kelp could not start; its log says why "
                     "(journalctl -u kelp.service).\n");
  EXPECT_EQ(kelp.wait_exit(5000).value_or(-1), 1);
  EXPECT_NE(kelp.err().find("--idle-grace takes whole seconds"),
            std::string::npos)
      << kelp.err();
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

// A stop request that hangs (systemd-run stuck) is waited for beside the
// loop: at its limit it is killed and logged and the visit that waited in
// the queue is served; a stop signal during the next one ends kelp at once.
TEST(IdleStop, AHangingRequestEndsAtItsLimitAndHoldsUpNothing) {
  KelpProcess kelp;
  KelpOptions o;
  o.activation_sockets = 1;
  o.args = {"-p", closed_port(), "--idle-grace", "0"};
  o.fakes = {"sync", "reboot", "poweroff"};
  ASSERT_TRUE(write_test_file(kelp.dir() + "/bin/systemd-run",
                              "#!/bin/sh\nexec sleep 120\n", 0755));
  ASSERT_TRUE(kelp.start(o)) << kelp.err();
  ASSERT_TRUE(kelp.wait_for_output(kIdleLine, 3000)) << kelp.err();
  HttpClient waiting;
  ASSERT_TRUE(waiting.connect(kelp.port()));
  ASSERT_TRUE(waiting.send("GET /css/mpd.css HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = waiting.read_response(20000); // the limit is 10 s
  ASSERT_TRUE(r) << kelp.err();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(
      kelp.count_output("command timed out: systemd-run systemctl stop kelp\n"),
      1);
  waiting.close();

  ASSERT_TRUE(kelp.wait_for_output(kIdleLine, 3000, 2)) << kelp.err();
  auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(kelp.pid(), SIGTERM), 0);
  auto status = kelp.wait_exit(emulated_ms(3000));
  ASSERT_TRUE(status) << "the stop signal waited for the request";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(3));
}

} // namespace
