// Who may open the WebSocket and use the hook endpoint, through the real
// binary: only requests whose Host names the appliance under a name no
// foreign site can own, and that the browser does not mark as sent by
// another site. Assets and document-root files answer whatever the Host.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "device_fakes.h"
#include "http_client.h"
#include "kelp_process.h"
#include "ws_client.h"

namespace {

const char *const kGetHost = "MPD_API_GET_MPDHOST";
const char *const kHostReply = "\"type\":\"mpdhost\"";

std::string own_host_name() {
  char name[256] = {};
  gethostname(name, sizeof(name) - 1);
  return name;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), ::toupper);
  return text;
}

class Gate : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    world_ = new DeviceWorld;
    // No MPD: neither the gate nor MPD_API_GET_MPDHOST needs the link.
    ASSERT_TRUE(world_->start(
        {"-h", "127.0.0.1", "-p", std::to_string(free_loopback_port()), "-a",
         "Appliance.Home,,kitchen.lan.", "--allow-host", "den.lan"}))
        << world_->kelp.err();
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  static int port() { return world_->kelp.port(); }
  static std::string p() { return std::to_string(port()); }

  // A hook request with these header lines; its response.
  static std::optional<HttpResponse> hook(const std::string &headers) {
    return http_exchange(port(), "GET /p/attach?t=1 HTTP/1.1\r\n" + headers +
                                     "Connection: close\r\n\r\n");
  }

  // Sends the hook request and an upgrade with these headers; checks that
  // both are let through (the script runs, the WebSocket answers) or both
  // refused with 403 (the script does not run).
  static void
  expect_gate(const std::vector<std::pair<std::string, std::string>> &headers,
              bool accepted) {
    std::string lines;
    for (const auto &h : headers)
      lines += h.first + ": " + h.second + "\r\n";
    size_t calls = world_->events.calls_but_stop().size();
    auto r = hook(lines);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, accepted ? 200 : 403);
    EXPECT_EQ(world_->events.calls_but_stop().size(),
              calls + (accepted ? 1 : 0));

    WsClient ws;
    EXPECT_EQ(ws.connect(port(), "/ws", headers), accepted);
    EXPECT_EQ(ws.handshake_status(), accepted ? 101 : 403);
    if (accepted) {
      ASSERT_TRUE(ws.send(kGetHost));
      EXPECT_TRUE(ws.receive_containing(kHostReply));
    }
  }

  static DeviceWorld *world_;
};
DeviceWorld *Gate::world_ = nullptr;

TEST_F(Gate, HostMustNameTheAppliance) {
  std::string own = own_host_name();
  ASSERT_FALSE(own.empty());
  struct Case {
    std::string host;
    bool accepted;
  } cases[] = {
      {"evil.example:" + p(), false},
      {"evil.example", false},
      {"localhost.evil.example:" + p(), false},
      {"127.0.0.1.evil.example", false},
      {own + ".evil.example:" + p(), false},
      {"evil.local:" + p(), false},
      {"[evil.example]:" + p(), false},
      {"127.0.0.1:80x", false}, // no port
      {"127.1:" + p(), false},  // not the form browsers send
      {"", false},
      {"127.0.0.1:" + p(), true},
      {"127.0.0.1", true},
      {"[::1]:" + p(), true},
      {"[::1]", true},
      {"192.168.1.20:" + p(), true},
      {"localhost:" + p(), true},
      {"LocalHost.:" + p(), true},
      {own + ":" + p(), true},
      {upper(own) + ".local:" + p(), true},
      {own + ".local.", true},
      {"appliance.home:" + p(), true}, // -a Appliance.Home
      {"KITCHEN.LAN:" + p(), true},    // -a kitchen.lan.
      {"den.lan", true},               // a second -a adds to the first
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.host);
    // The Origin matches, as it does for a page under a rebound name.
    expect_gate({{"Host", c.host}, {"Origin", "http://" + c.host}}, c.accepted);
  }
  auto r = http_exchange(port(), "GET /p/attach HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403) << "no Host header";
  EXPECT_TRUE(world_->systemd_run_calls().empty());
}

TEST_F(Gate, RequestsFromOtherSitesAreRefused) {
  struct Case {
    const char *fetch_site;
    bool accepted;
  } cases[] = {
      {"cross-site", false}, {"same-site", false}, {"same-origin", true},
      {"none", true},        {nullptr, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fetch_site != nullptr ? c.fetch_site : "(absent)");
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Host", "127.0.0.1:" + p()}};
    if (c.fetch_site != nullptr)
      headers.push_back({"Sec-Fetch-Site", c.fetch_site});
    expect_gate(headers, c.accepted);
  }
  // An Origin naming another host is refused on both, whatever Host
  // says (a browser that sends no Sec-Fetch-Site still sends Origin).
  for (const std::string &origin :
       {"http://evil.example:" + p(), std::string("http://127.0.0.1:1"),
        std::string("null")})
    expect_gate({{"Host", "127.0.0.1:" + p()}, {"Origin", origin}}, false);
  expect_gate(
      {{"Host", "127.0.0.1:" + p()}, {"Origin", "http://127.0.0.1:" + p()}},
      true);
  auto r = hook("Host: 127.0.0.1:" + p() +
                "\r\nOrigin: http://evil.example/\t\xff\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "403 Forbidden: a request sent by another site "
                     "(Origin: http://evil.example/?"
                     "?)\n");
}

// A user who reaches the appliance under a name of the router's must learn
// the fix from the page and from the log, which names it only once.
TEST_F(Gate, RefusalNamesTheHostAndTheOption) {
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: rebind.example:" + p() +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  const std::string body =
      "403 Forbidden: the host name \"rebind.example\" is not allowed; start "
      "kelp with --allow-host rebind.example to allow it\n";
  HttpClient c;
  ASSERT_TRUE(c.connect(port()));
  ASSERT_TRUE(c.send(upgrade));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(r->header("Content-Type").value_or(""), "text/plain");
  EXPECT_EQ(r->body, body);
  EXPECT_TRUE(c.wait_closed(2000)) << "a refused upgrade closes";

  for (const char *host : {"rebind.example", "REBIND.example.:1"}) {
    auto h = hook(std::string("Host: ") + host + "\r\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status_line, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(h->body,
              host[0] == 'r'
                  ? body
                  : std::string(
                        "403 Forbidden: the host name \"REBIND.example\" is "
                        "not allowed; start "
                        "kelp with --allow-host REBIND.example to allow it\n"));
  }
  EXPECT_EQ(world_->kelp.count_output(
                "refused host name \"rebind.example\": start kelp with "
                "--allow-host rebind.example to allow it\n"),
            1)
      << world_->kelp.err();

  // Bytes that cannot be in a host name reach neither the log nor the page.
  auto odd = hook("Host: a\"b<script>\r\n");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->status, 403);
  EXPECT_NE(odd->body.find("\"a?b?script?\""), std::string::npos) << odd->body;
  auto cross = hook("Host: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\n");
  ASSERT_TRUE(cross);
  EXPECT_EQ(cross->body, "403 Forbidden: a request sent by another site "
                         "(Sec-Fetch-Site: cross-site)\n");
}

TEST_F(Gate, AssetsAndFilesAnswerAnyHost) {
  struct Case {
    const char *path;
    int status;
    const char *part;
  } cases[] = {
      {"/", 200, "<html"},
      {"/js/mpd.js", 200, ""},
      // Not an asset and not a hook path: the document root's own 404.
      {"/Index.html", 404, "404 Not Found"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    auto r = http_exchange(port(), std::string("GET ") + c.path +
                                       " HTTP/1.1\r\nHost: evil.example\r\n"
                                       "Sec-Fetch-Site: cross-site\r\n"
                                       "Connection: close\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_NE(r->body.find(c.part), std::string::npos);
  }
}

TEST(AllowHostOption, ANameTooLongForDnsEndsTheStart) {
  KelpRun run =
      run_kelp({"-a", "pi.lan," + std::string(254, 'a'), "-w", "127.0.0.1:0"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find(": too many or too long host names: pi.lan,aaa"),
            std::string::npos)
      << run.err;
}

} // namespace
