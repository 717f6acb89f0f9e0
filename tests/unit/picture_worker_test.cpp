// The picture workers' stop: it cuts a connect to an MPD that never greets
// or greets a byte at a time, so no worker is left behind (the sanitized
// build runs this too).
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "fake_mpd.h"
#include "picture_worker.h"
#include "web/web.h"

namespace {

int no_handler(struct mg_connection *, enum mg_event) { return 0; }

void drop_answer(void *data) {
  auto *a = (struct picture_answer *)data;
  mg_buffer_unref(a->body);
  free(a);
}

bool wait_until(const std::function<bool()> &done, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct picture_job job_for(const char *uri) {
  struct picture_job job = {};
  job.id = 1;
  snprintf(job.uri, sizeof job.uri, "%s", uri);
  return job;
}

// A stop while a worker connects to an MPD that never greets, or greets a
// byte at a time, cuts the connect: the worker has ended when the stop
// returns, and a start may follow.
TEST(PictureWorker, AStopCutsAConnectInProgress) {
  for (FakeMpdFault fault :
       {FakeMpdFault::kNoGreeting, FakeMpdFault::kDrippingGreeting}) {
    SCOPED_TRACE(fault == FakeMpdFault::kNoGreeting ? "no greeting"
                                                    : "dripping greeting");
    struct mg_server *server = mg_create_server(nullptr, no_handler);
    FakeMpd mpd(fault);
    ASSERT_EQ(
        picture_worker_start(server, "127.0.0.1", mpd.port(), drop_answer), 0);
    struct picture_job job = job_for("a/b.flac");
    ASSERT_TRUE(picture_worker_submit(&job));
    ASSERT_TRUE(wait_until([&] { return mpd.connections() == 1; }, 10000));
    picture_worker_stop();
    EXPECT_EQ(picture_workers_left(), 0);
    ASSERT_EQ(
        picture_worker_start(server, "127.0.0.1", mpd.port(), drop_answer), 0);
    picture_worker_stop();
    EXPECT_TRUE(wait_until([] { return picture_workers_left() == 0; }, 20000));
    mg_destroy_server(&server);
  }
}

} // namespace
