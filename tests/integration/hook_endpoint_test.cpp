// The hook endpoint through the real binary: plain HTTP requests /<c>/<path>
// run the appliance's event script with three arguments, and its output,
// without line feeds and at most 4095 bytes, is the JSON body.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "device_fakes.h"
#include "http_client.h"
#include "kelp_process.h"

namespace {

class Hook : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    world_ = new DeviceWorld;
    // No MPD: the endpoint does not need the link.
    ASSERT_TRUE(world_->start(
        {"-h", "127.0.0.1", "-p", std::to_string(free_loopback_port())}))
        << world_->kelp.err();
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  void SetUp() override {
    world_->events.install();
    world_->events.set_output("");
  }

  // GETs `path` (raw request target) and checks the framing of a hook reply.
  static std::string body_of(const std::string &target) {
    auto r = http_exchange(world_->kelp.port(),
                           "GET " + target +
                               " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Connection: close\r\n\r\n");
    if (!r) return "<no response>";
    EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK") << target;
    EXPECT_EQ(r->header("Content-Type").value_or(""), "application/json")
        << target;
    return r->body;
  }
  static std::string last_call() {
    auto calls = world_->events.calls_but_stop();
    return calls.empty() ? "<none>" : calls.back();
  }

  static DeviceWorld *world_;
};
DeviceWorld *Hook::world_ = nullptr;

TEST_F(Hook, ArgumentsReachTheScriptByteForByte) {
  struct Case {
    const char *target, *call;
  } cases[] = {
      {"/p/attach?t=1700000000000", "[p][/attach][t=1700000000000]"},
      {"/w/plugins/x/conf?name=", "[w][/plugins/x/conf][name=]"},
      {"/x/", "[x][/][]"},
      {"/x/y?a", "[x][/y][a]"},
      // The path arrives decoded, the query as sent.
      {"/w/a%20b?k=a%20b", "[w][/a b][k=a%20b]"},
      {"/q/"
       "z?a='b'\"c\";d=$(touch${IFS}pwned)&e=`touch${IFS}pwned2`;touch${IFS}"
       "pwned3",
       "[q][/"
       "z][a='b'\"c\";d=$(touch${IFS}pwned)&e=`touch${IFS}pwned2`;touch${IFS}"
       "pwned3]"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(body_of(c.target), "") << c.target;
    EXPECT_EQ(last_call(), c.call) << c.target;
  }
  for (const char *name : {"pwned", "pwned2", "pwned3"}) {
    EXPECT_NE(access((world_->kelp.dir() + "/" + name).c_str(), F_OK), 0)
        << name;
    EXPECT_NE(
        access((world_->sysroot() + "/home/pi/misc/" + name).c_str(), F_OK), 0)
        << name;
  }
}

TEST_F(Hook, LineFeedsAreDroppedAndCarriageReturnsKept) {
  world_->events.set_output("[1,\n2]\n");
  EXPECT_EQ(body_of("/p/attach?t=1"), "[1,2]");
  world_->events.set_output("a\r\nb\r\n");
  EXPECT_EQ(body_of("/p/attach?t=2"), "a\rb\r");
}

// Far more than a pipe holds: the reply carries the first 4095 bytes and
// the script is not left blocked, it runs to its end.
TEST_F(Hook, LongOutputIsCutAt4095AndTheScriptRunsToItsEnd) {
  std::string output;
  for (int i = 0; output.size() < 200000; ++i)
    output += std::to_string(i % 10);
  world_->events.set_output(output);
  int finished = world_->events.finished();
  EXPECT_EQ(body_of("/p/attach?t=3"), output.substr(0, 4095));
  EXPECT_EQ(world_->events.finished(), finished + 1);
}

TEST_F(Hook, MissingScriptGivesAnEmptyBodyAndTheConnectionStaysUsable) {
  world_->events.remove();
  HttpClient c;
  ASSERT_TRUE(c.connect(world_->kelp.port()));
  for (const char *target : {"/p/attach?t=4", "/w/x/conf?k=v"}) {
    ASSERT_TRUE(c.send(std::string("GET ") + target +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 200) << target;
    EXPECT_EQ(r->header("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(r->body, "") << target;
  }
  ASSERT_TRUE(c.send("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto page = c.read_response();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<html"), std::string::npos);
}

} // namespace
