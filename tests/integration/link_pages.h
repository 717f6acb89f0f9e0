// Helpers for tests that watch the once-a-second push on pages (WebSocket
// clients) of a running kelp: reading one tick's messages and the exact
// texts of the link's messages.
#pragma once

#include <stdio.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ws_client.h"

// Messages of one online tick as a page sees them: everything up to and
// including the next "outputs" message. Empty when none came in time.
inline std::vector<std::string> read_tick(WsClient &page,
                                          int timeout_ms = 3500) {
  std::vector<std::string> got;
  for (;;) {
    auto m = page.receive(timeout_ms);
    if (!m) return {};
    got.push_back(*m);
    if (m->rfind("{\"type\":\"outputs\"", 0) == 0) return got;
  }
}

// Reads ticks until one carries only "state" and "outputs", so that the
// page has caught up with the current song and queue. False on time-out.
inline bool settle(WsClient &page, int max_ticks = 5) {
  for (int i = 0; i < max_ticks; ++i) {
    std::vector<std::string> tick = read_tick(page);
    if (tick.empty()) return false;
    if (tick.size() == 2) return true;
  }
  return false;
}

inline bool is_type(const std::string &message, const std::string &type) {
  return message.rfind("{\"type\":\"" + type + "\"", 0) == 0 ||
         message.rfind("{\"type\": \"" + type + "\"", 0) == 0;
}

inline std::string state_message(int state, int volume, int repeat, int single,
                                 int crossfade, int consume, int random,
                                 int songpos, int elapsed, int total,
                                 int songid) {
  char buf[512];
  snprintf(buf, sizeof buf,
           "{\"type\":\"state\", \"data\":{ \"state\":%d, \"volume\":%d, "
           "\"repeat\":%d, \"single\":%d, \"crossfade\":%d, \"consume\":%d, "
           "\"random\":%d,  \"songpos\": %d, \"elapsedTime\": %d, "
           "\"totalTime\":%d,  \"currentsongid\": %d}}",
           state, volume, repeat, single, crossfade, consume, random, songpos,
           elapsed, total, songid);
  return buf;
}

// Whether `message` is `at(elapsed)` for an elapsed second that a song
// playing on from `from` s since `resumed` can show: from `from` up to one
// more than the whole seconds passed since then, however slow the machine.
inline bool
is_state_playing_on(const std::string &message, int from,
                    std::chrono::steady_clock::time_point resumed,
                    const std::function<std::string(int elapsed)> &at) {
  auto passed = std::chrono::steady_clock::now() - resumed;
  int most =
      from + 1 +
      (int)std::chrono::duration_cast<std::chrono::seconds>(passed).count();
  for (int elapsed = from; elapsed <= most; ++elapsed)
    if (message == at(elapsed)) return true;
  return false;
}

#define LINK_OUTPUTNAMES_MSG                                                   \
  "{\"type\":\"outputnames\", \"data\":{ \"0\":\"Null A\", "                   \
  "\"1\":\"Null \\\"B\\\\ out\" }}"
#define LINK_DISCONNECTED_MSG "{\"type\":\"disconnected\"}"
#define LINK_UPDATE_QUEUE_MSG "{\"type\":\"update_queue\"}"
