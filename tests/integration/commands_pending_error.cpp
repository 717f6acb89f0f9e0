// An MPD error left on the link by an earlier call is reported to the next
// page that sends a command, in place of that command's own reply. The
// dispatcher and the MPD thread run in this process behind the real web
// layer, so the test can leave such an error on the connection just before
// a command reaches the MPD thread.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <mpd/client.h>

#include "child_process.h"
#include "commands.h"
#include "front_door.h"
#include "kelp_process.h"
#include "mpd_fixture.h"
#include "mpd_thread.h"
#include "recorder.h"
#include "state.h"
#include "web/web.h"
#include "ws_client.h"

namespace {

std::atomic<bool> leave_error{false};

// Before the command runs, a request MPD refuses and nobody clears: queued
// on the MPD thread just before the command itself.
void refused_request(void *) { mpd_run_play_id(mpd.conn, 999999); }

int handler(struct mg_connection *conn, enum mg_event ev) {
  if (ev == MG_REQUEST && conn->is_websocket && conn->content_len > 0 &&
      leave_error.exchange(false))
    mpd_thread_post(refused_request, nullptr);
  return web_event_handler(conn, ev);
}

class PendingError : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start()) << server_.log();
    // Programs the layer and the commands start are fakes of this test.
    for (const char *fake : {"systemd-run", "sync"})
      ASSERT_TRUE(write_fake_program(server_.dir(), fake));
    setenv("PATH", (server_.dir() + "/bin:" + getenv("PATH")).c_str(), 1);
    setenv("KELP_SYSROOT", (server_.dir() + "/sysroot").c_str(), 1);

    mpd.conn = mpd_connection_new("127.0.0.1", server_.port(), 10000);
    ASSERT_EQ(mpd_connection_get_error(mpd.conn), MPD_ERROR_SUCCESS);
    mpd.link_state = LINK_ONLINE;
    web_ = mg_create_server(nullptr, handler);
    port_ = free_loopback_port();
    std::string entries = "127.0.0.1:" + std::to_string(port_);
    ASSERT_EQ(mg_set_option(web_, "listening_port", entries.c_str()), nullptr);
    child_watch_init(web_);
    mpd_thread_start(web_);
    poller_ = std::thread([this] {
      while (!stop_)
        mg_poll_server(web_, 20);
    });
    ASSERT_TRUE(ws_.connect(port_));
  }
  void TearDown() override {
    ws_.close();
    stop_ = true;
    if (poller_.joinable()) poller_.join();
    mpd_thread_stop();
    if (web_ != nullptr) mg_destroy_server(&web_);
    child_watch_init(nullptr);
    if (mpd.conn != nullptr) mpd_connection_free(mpd.conn);
    mpd.conn = nullptr;
    mpd.link_state = LINK_CONNECT;
  }

  // The replies the page gets to `text`: the first one (waited for up to
  // 10 s, as a busy machine may be slow) and any in the second after it;
  // for a text that has no answer, those within a second.
  std::vector<std::string> exchange(const std::string &text, bool with_error,
                                    bool answered = true) {
    leave_error = with_error;
    EXPECT_TRUE(ws_.send(text));
    std::vector<std::string> replies;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (answered && replies.empty() &&
           std::chrono::steady_clock::now() < end) {
      auto m = ws_.receive(500);
      if (m && !is_push(*m)) replies.push_back(*m);
    }
    for (const std::string &m : ws_.collect(1000))
      if (!is_push(m)) replies.push_back(m);
    return replies;
  }

  // The start's first tick pushes to the page too; those are not replies.
  static bool is_push(const std::string &m) {
    for (const char *t :
         {"\"type\":\"state\"", "\"type\":\"outputs\"",
          "\"type\": \"song_change\"", "\"type\":\"update_queue\""})
      if (m.find(t) != std::string::npos) return true;
    return m.empty();
  }

  MpdFixture server_;
  struct mg_server *web_ = nullptr;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread poller_;
  WsClient ws_;
};

TEST_F(PendingError, ReplacesTheReplyOfTheNextCommand) {
  ASSERT_TRUE(server_.set_queue({"albums/Aurora/01 Dawn.flac"}));
  // Without a pending error the commands answer as usual.
  auto host = exchange("MPD_API_GET_MPDHOST", false);
  ASSERT_EQ(host.size(), 1u);
  EXPECT_EQ(host[0].rfind("{\"type\":\"mpdhost\"", 0), 0u) << host[0];

  for (const char *text : {"MPD_API_GET_MPDHOST", "MPD_API_RM_TRACKX,5",
                           "NOT_A_COMMAND_BUT_NAMED_SO", "MPD_API_GET_QUEUE,0",
                           "MPD_API_SET_VOLUME,50"}) {
    SCOPED_TRACE(text);
    std::string name(text);
    auto got = exchange(text, true, name != "NOT_A_COMMAND_BUT_NAMED_SO");
    if (name == "NOT_A_COMMAND_BUT_NAMED_SO") {
      // No command at all: nothing runs, not even the error rule.
      EXPECT_TRUE(got.empty());
      exchange("MPD_API_RM_TRACKX,5", false); // reports and clears it
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rfind("{\"type\":\"error\",", 0), 0u) << got[0];
    EXPECT_NE(got[0].find("No such song"), std::string::npos) << got[0];
    // The error is gone once reported.
    EXPECT_TRUE(mpd_link_online());
  }
}

// The three cases that answer through their own programs leave a pending
// error for the next command.
TEST_F(PendingError, EarlyReturningCommandsLeaveItPending) {
  auto plugin = exchange("ACTIVATE_PLUGIN,/home/pi/plugins/none", true);
  ASSERT_EQ(plugin.size(), 1u);
  EXPECT_EQ(plugin[0].rfind("{\"type\":\"plugin\"", 0), 0u) << plugin[0];
  auto next = exchange("MPD_API_GET_MPDHOST", false);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].rfind("{\"type\":\"error\", \"data\": \"", 0), 0u)
      << next[0];
}

} // namespace
