// How long a change takes to reach the other pages: page A sends
// MPD_API_SET_PAUSE and MPD_API_SET_PLAY in turn; each time, the time
// until page B gets a "state" message with the new player state. Run
// twice in the same MPD: with MPD's change reports (the default) and with
// the tick alone (kelp started with KELP_NO_IDLE=1, its hidden switch for
// exactly this comparison). The changes come at random moments, 20 ms to
// a second apart. Prints p50, p90, p99 and the worst case (about five
// minutes for the default 200 changes each).
//
//   cmake --build <build> --target bench_push_latency
//   <build>/bench/push_latency [changes] [changes at the tick alone]
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "ws_client.h"

namespace {

using Clock = BenchClock;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = (size_t)(p * (double)(v.size() - 1) + 0.5);
  return v[i];
}

// The latencies of `changes` alternating pauses and plays, in ms; empty
// on failure.
std::vector<double> measure(const MpdFixture &server, bool tick_only,
                            int changes) {
  KelpProcess kelp;
  std::vector<std::pair<std::string, std::string>> env;
  if (tick_only) env = {{"KELP_NO_IDLE", "1"}};
  if (!start_bench_kelp(kelp, server, env)) return {};
  WsClient a, b;
  if (!a.connect(kelp.port()) || !b.connect(kelp.port())) return {};
  server.command({"play 0"});
  b.collect(1500); // the first pushes, song and queue notices

  std::vector<double> took;
  bool playing = true;
  srand(1);
  for (int i = 0; i < changes; ++i) {
    // Changes at any phase of the tick: waiting for page B lines the next
    // change up just after a push.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rand() % 1000));
    b.collect(0);
    const char *command = playing ? "MPD_API_SET_PAUSE" : "MPD_API_SET_PLAY";
    std::string wanted = playing ? "\"state\":3," : "\"state\":2,";
    auto start = Clock::now();
    if (!a.send(command)) return {};
    auto got = b.receive_containing(wanted, 5000);
    if (!got) {
      fprintf(stderr, "page B never saw %s\n", wanted.c_str());
      return {};
    }
    took.push_back(ms_since(start));
    if (getenv("BENCH_DEBUG") != nullptr)
      fprintf(stderr, "%s %.2f ms\n", command, took.back());
    playing = !playing;
  }
  return took;
}

void print_row(const char *label, const std::vector<double> &ms) {
  printf("%-34s %6zu %9.2f %9.2f %9.2f %9.2f\n", label, ms.size(),
         percentile(ms, 0.5), percentile(ms, 0.9), percentile(ms, 0.99),
         percentile(ms, 1.0));
}

} // namespace

int main(int argc, char **argv) {
  int changes = argc > 1 ? atoi(argv[1]) : 200;
  int tick_changes = argc > 2 ? atoi(argv[2]) : changes;
  MpdFixture server;
  if (!start_bench_mpd(server)) return 1;
  server.set_queue({"long/Steady Tone.flac"});
  server.command({"repeat 1"});

  std::vector<double> idle = measure(server, false, changes);
  std::vector<double> tick = measure(server, true, tick_changes);
  if (idle.empty() || tick.empty()) return 1;
  printf("%-34s %6s %9s %9s %9s %9s\n", "page A's change to page B (ms)", "n",
         "p50", "p90", "p99", "max");
  print_row("on MPD's change reports", idle);
  print_row("at the tick alone (KELP_NO_IDLE)", tick);
  printf("(target: p50 <= 10 ms, p99 <= 50 ms on MPD's change reports)\n");
  return 0;
}
