// The picture workers' stop: a worker still in a connect to an MPD that
// never greets is left behind, and when its connect ends at last it leaves
// on its own, touching nothing the stop let go (the sanitized build runs
// this too).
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

TEST(PictureWorker, AWorkerLeftInAConnectEndsOnItsOwn) {
  struct mg_server *server = mg_create_server(nullptr, no_handler);
  auto mpd = std::make_unique<FakeMpd>(FakeMpdFault::kNoGreeting);
  ASSERT_EQ(picture_worker_start(server, "127.0.0.1", mpd->port(), drop_answer),
            0);
  struct picture_job job = {};
  job.id = 1;
  snprintf(job.uri, sizeof job.uri, "a/b.flac");
  ASSERT_TRUE(picture_worker_submit(&job));
  ASSERT_TRUE(wait_until([&] { return mpd->connections() == 1; }, 10000));
  picture_worker_stop();
  EXPECT_GE(picture_workers_left(), 1); // still waiting for the greeting
  // A start meanwhile has workers and a record of its own.
  ASSERT_EQ(picture_worker_start(server, "127.0.0.1", mpd->port(), drop_answer),
            0);
  picture_worker_stop();
  mpd.reset(); // the connect fails now, and the worker goes on
  EXPECT_TRUE(wait_until([] { return picture_workers_left() == 0; }, 20000));
  mg_destroy_server(&server);
}

} // namespace
