// What the benchmarks share: starting MPD and kelp, and placing the parties
// on CPUs of their own, so that what is measured is each program's work and
// not the scheduler's sharing.
#pragma once

#include <dirent.h>
#include <sched.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <mpd/client.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "kelp_process.h"
#include "mpd_fixture.h"
#include "ws_client.h"

extern char **environ;

using BenchClock = std::chrono::steady_clock;

// Milliseconds since `start`.
inline double ms_since(BenchClock::time_point start) {
  return std::chrono::duration<double, std::milli>(BenchClock::now() - start)
      .count();
}

// The middle value (the upper one of an even count); 0 for none.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The largest value; 0 for none.
inline double largest(const std::vector<double> &v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// glibc's mktime(), which libmpdclient calls for every song's modification
// time, stats /etc/localtime on each call unless TZ is set. kelp names that
// file in TZ for itself; the floor gets the same, so that it stays the
// cheapest way to read the songs.
inline void pin_time_zone() {
  if (getenv("TZ") == nullptr) setenv("TZ", ":/etc/localtime", 0);
}

// Starts the test MPD; says why not on failure.
inline bool start_bench_mpd(MpdFixture &server) {
  if (server.start()) return true;
  fprintf(stderr, "MPD did not start:\n%s\n", server.log().c_str());
  return false;
}

// Starts kelp on `server` (with `env` added) and waits for its link; says
// why not on failure.
inline bool start_bench_kelp(
    KelpProcess &kelp, const MpdFixture &server,
    const std::vector<std::pair<std::string, std::string>> &env = {}) {
  KelpOptions o;
  o.args = {"-h", "127.0.0.1", "-p", std::to_string(server.port())};
  o.env = env;
  if (kelp.start(o) && kelp.wait_for_output("MPD connected.", 5000))
    return true;
  fprintf(stderr, "kelp did not start:\n%s\n", kelp.err().c_str());
  return false;
}

// The CPUs this process may run on, in order.
inline std::vector<int> allowed_cpus() {
  std::vector<int> cpus;
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &allowed)) cpus.push_back(i);
  return cpus;
}

// Pins every thread of `pid` to `cpus`.
inline void pin_process(pid_t pid, const cpu_set_t &cpus) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] != '.')
      sched_setaffinity(atoi(e->d_name), sizeof cpus, &cpus);
  }
  closedir(d);
}

inline void pin_process_to(pid_t pid, int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  pin_process(pid, one);
}

// Left to the scheduler, kelp is often woken on MPD's CPU and the two
// share it while MPD streams the answer, which doubles kelp's time per
// chunk and says nothing about kelp. With four CPUs or more, the bench
// (client and floor), kelp and MPD each get CPUs of their own; BENCH_NO_PIN
// set leaves the placement to the scheduler. Returns a description of what
// was done.
inline std::string separate_cpus(pid_t kelp_pid, pid_t mpd_pid) {
  if (getenv("BENCH_NO_PIN") != nullptr) return "not pinned (BENCH_NO_PIN)";
  std::vector<int> cpus = allowed_cpus();
  if (cpus.size() < 4) return "not pinned (fewer than 4 CPUs)";
  cpu_set_t bench, kelp, mpd;
  CPU_ZERO(&bench);
  CPU_ZERO(&kelp);
  CPU_ZERO(&mpd);
  CPU_SET(cpus[1], &bench);
  CPU_SET(cpus[2], &kelp);
  for (size_t i = 3; i < cpus.size(); ++i)
    CPU_SET(cpus[i], &mpd);
  pin_process(getpid(), bench);
  pin_process(kelp_pid, kelp);
  pin_process(mpd_pid, mpd);
  return "bench on CPU " + std::to_string(cpus[1]) + ", kelp on CPU " +
         std::to_string(cpus[2]) + ", MPD on the " +
         std::to_string(cpus.size() - 3) + " CPUs from " +
         std::to_string(cpus[3]);
}

// The floor acknowledges MPD's answer at once, as kelp's listings do, so
// that neither side waits on a delayed ACK against MPD's Nagle.
inline void ack_at_once(struct mpd_connection *c) {
  int on = 1;
  setsockopt(mpd_connection_get_fd(c), IPPROTO_TCP, TCP_QUICKACK, &on,
             sizeof on);
}

// Reads what `receive` gives (songs, entities, ...) until MPD ends the
// answer or `limit` were read, then finishes the answer, as kelp's
// listings do. Returns the count read.
template <typename T>
int read_answer(struct mpd_connection *c, int limit,
                T *(*receive)(struct mpd_connection *), void (*release)(T *)) {
  int n = 0;
  T *t;
  while (n < limit && (t = receive(c)) != nullptr) {
    release(t);
    ++n;
  }
  mpd_response_finish(c);
  return n;
}

inline int read_songs(struct mpd_connection *c, int limit) {
  return read_answer(c, limit, mpd_recv_song, mpd_song_free);
}

// One round trip through kelp's WebSocket: sends `command` and waits for
// a message that begins with `reply`, skipping the pushes meanwhile.
inline bool kelp_round(WsClient &ws, const std::string &command,
                       const std::string &reply, int timeout_ms = 10000) {
  if (!ws.send(command)) return false;
  for (int i = 0; i < 50; ++i) {
    auto m = ws.receive(timeout_ms);
    if (!m) return false;
    if (m->rfind(reply, 0) == 0) return true;
  }
  return false;
}

// Arrival times of "state" messages on a page, gathered by a thread.
struct Watcher {
  WsClient page;
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::vector<BenchClock::time_point> states;
  std::thread thread;

  void start() {
    thread = std::thread([this] {
      while (!stop) {
        auto m = page.receive(100);
        if (m && m->find("\"type\":\"state\"") != std::string::npos) {
          std::lock_guard<std::mutex> g(lock);
          states.push_back(BenchClock::now());
        }
      }
    });
  }
  // The longest gap between states that arrived in [from, to], the gaps to
  // the window's ends included; the watching goes on.
  double gap_within(BenchClock::time_point from, BenchClock::time_point to) {
    std::lock_guard<std::mutex> g(lock);
    double gap = 0;
    BenchClock::time_point last = from;
    for (BenchClock::time_point t : states) {
      if (t < from) continue;
      gap = std::max(
          gap, std::chrono::duration<double, std::milli>(std::min(t, to) - last)
                   .count());
      last = t;
      if (t > to) break;
    }
    return std::max(
        gap, std::chrono::duration<double, std::milli>(to - last).count());
  }
  // The same, and the watching ends.
  double longest_gap(BenchClock::time_point from, BenchClock::time_point to) {
    stop = true;
    thread.join();
    return gap_within(from, to);
  }
};

// Runs the program (looked up on PATH) and waits. True when it exits 0.
inline bool run(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
