// What the command tests share: a real MPD, the real kelp binary linked to
// it with a recording event script, and WebSocket pages that tell the
// pushes of the link apart from the replies to their own commands.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kelp_process.h"
#include "mpd_fixture.h"
#include "recorder.h"
#include "suite_env.h"
#include "ws_client.h"

// Messages every page gets from the push cycle, whatever it asked.
inline bool is_push(const std::string &m) {
  for (const char *t :
       {"\"type\":\"state\"", "\"type\":\"outputs\"",
        "\"type\": \"song_change\"", "\"type\":\"update_queue\"",
        "\"type\":\"outputnames\"", "\"type\":\"disconnected\""})
    if (m.find(t) != std::string::npos) return true;
  return m.empty();
}

inline std::string type_of(const std::string &m) {
  size_t at = m.find("\"type\":\"");
  if (at == std::string::npos) return "";
  at += 8;
  return m.substr(at, m.find('"', at) - at);
}

// The probe that proves the commands sent before it have run: its reply
// comes after theirs, on the one thread that runs them all.
// It runs no hook and finds one song that no test searches for.
inline const char *const kProbe = "MPD_API_SEARCH2,4,Only d1";
inline bool is_probe_reply(const std::string &m) {
  return m.rfind("{\"type\":\"search\"", 0) == 0 &&
         m.find("\"uri\":\"only_dirs/d1/t.flac\"") != std::string::npos;
}

struct KelpWithMpd {
  MpdFixture mpd_server;
  KelpProcess kelp;
  EventScript events{kelp.dir() + "/sysroot"};

  // Starts MPD (with `mpd_options`) and kelp pointed at it; waits until
  // kelp's link is up unless `wait_online` is false.
  bool start(const MpdOptions &mpd_options = {}, bool wait_online = true) {
    return mpd_server.start(mpd_options) && start_kelp(wait_online);
  }
  // Starts kelp against the fixture's port, whether MPD runs or not.
  bool start_kelp(bool wait_online = true) {
    events.install();
    KelpOptions o;
    o.args = mpd_address_args(mpd_server);
    // Names that the suites send as Host, as a router might hand them out.
    o.args.insert(o.args.end(), {"-a", "tonewell.local,local"});
    if (!kelp.start(o)) return false;
    return !wait_online || kelp.wait_for_output("MPD connected.", 5000);
  }

  bool open(WsClient &ws, const std::string &host = "") const {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!host.empty()) headers.push_back({"Host", host});
    return ws.connect(kelp.port(), "/ws", headers);
  }
};

// A suite whose tests share one MPD and one kelp linked to it.
class SharedKelpWithMpd : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    env_ = new KelpWithMpd();
    ASSERT_TRUE(env_->start()) << env_->kelp.err() << env_->mpd_server.log();
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  static inline KelpWithMpd *env_ = nullptr;
};

// Sends `text` and then the probe; returns the replies (not pushes) that
// came before the probe's reply. Fails the test when the probe never comes.
inline std::vector<std::string> send_and_settle(WsClient &ws,
                                                const std::string &text) {
  std::vector<std::string> replies;
  EXPECT_TRUE(ws.send(text));
  EXPECT_TRUE(ws.send(kProbe));
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    auto m = ws.receive(500);
    if (!m) continue;
    if (is_probe_reply(*m)) return replies;
    if (!is_push(*m)) replies.push_back(*m);
  }
  ADD_FAILURE() << "no reply to the probe after " << text;
  return replies;
}

// The replies among everything the page gets in the next `ms`.
inline std::vector<std::string> replies_within(WsClient &ws, int ms) {
  std::vector<std::string> replies;
  for (auto &m : ws.collect(ms))
    if (!is_push(m)) replies.push_back(m);
  return replies;
}

// Everything the page gets until a message that `awaited` holds for (an
// answer that a busy machine may send late: 10 s at most), and then in the
// next `more_ms`, where a second answer would show.
inline std::vector<std::string>
messages_until(WsClient &ws,
               const std::function<bool(const std::string &)> &awaited,
               int more_ms) {
  std::vector<std::string> got;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    auto m = ws.receive(500);
    if (!m) continue;
    got.push_back(*m);
    if (awaited(*m)) break;
  }
  for (auto &m : ws.collect(more_ms))
    got.push_back(m);
  return got;
}

// The values of `key` ("file", "Id", "Prio" ...) for each song of MPD's
// queue, in queue order, read with "playlistinfo". A song without the key
// gives none.
inline std::vector<std::string> queue_values(const MpdFixture &m,
                                             const std::string &key) {
  std::vector<std::string> values;
  std::string list = "\n" + m.command({"playlistinfo"});
  std::string k = "\n" + key + ": ";
  for (size_t at = 0; (at = list.find(k, at)) != std::string::npos;) {
    at += k.size();
    values.push_back(list.substr(at, list.find('\n', at) - at));
  }
  return values;
}
