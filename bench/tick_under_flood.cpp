// How the once-a-second push fares under load, and what the main loop costs
// when nothing happens, for this build of kelp and a peer build (say, an
// earlier commit built into a directory of its own) in the same run,
// against one real MPD:
//   - the largest gap between two "state" messages that any of five
//     watching pages sees during 10 s of each flood: 50 clients looping
//     hook requests, and one page sending commands as fast as it can;
//   - the CPU time kelp itself uses in 10 s with five pages open and no
//     traffic, at the default poll interval and at 10 ms (where the pass
//     itself dominates), rounds alternating between the two builds.
//
//   cmake --build <build> --target tick_under_flood
//   <build>/bench/tick_under_flood [PEER_KELP_BINARY] [rounds]
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "kelp_process.h"
#include "mpd_fixture.h"
#include "push_watch.h"
#include "ws_client.h"

namespace {

const int kFloodMs = 10000;
const int kIdleMs = 10000;
const int kPages = 5;

struct Build {
  const char *label;
  std::string binary; // empty: the binary of this build tree
};

// CPU time the process's thread has used so far, in nanoseconds (kelp runs
// on one thread; the scripts it starts are not counted).
long long cpu_ns(pid_t pid) {
  std::string text =
      read_test_file("/proc/" + std::to_string(pid) + "/schedstat");
  return text.empty() ? -1 : atoll(text.c_str());
}

// Starts `build` against `mpd` with a quick event script.
bool start_kelp(KelpProcess &kelp, const Build &build, const MpdFixture &mpd,
                const std::vector<std::string> &extra = {}) {
  write_test_file(kelp.dir() + "/sysroot/home/pi/misc/kelp_event.sh",
                  "#!/bin/sh\necho '[]'\n", 0755);
  KelpOptions o;
  o.args = {"-h", "127.0.0.1", "-p", std::to_string(mpd.port())};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  if (!build.binary.empty()) {
    // The runner puts its own binary first; the wrapper swaps in the peer.
    o.wrapper = {"sh", "-c", "shift; exec \"$KELP_PEER\" \"$@\"", "sh"};
    o.env = {{"KELP_PEER", build.binary}};
  }
  return kelp.start(o) && kelp.wait_for_output("MPD connected.", 5000);
}

double flood_gap(const Build &build, const MpdFixture &mpd, bool hooks,
                 long *done) {
  KelpProcess kelp;
  if (!start_kelp(kelp, build, mpd)) return -1;
  Flood flood = hooks ? hook_request_flood(kelp.port(), 50)
                      : page_command_flood(kelp.port());
  return largest_state_gap(kelp.port(), kPages, kFloodMs, flood, done);
}

// kelp's own CPU milliseconds during kIdleMs with kPages pages open.
double idle_cpu_ms(const Build &build, const MpdFixture &mpd, int interval_ms) {
  KelpProcess kelp;
  if (!start_kelp(kelp, build, mpd, {"-i", std::to_string(interval_ms)}))
    return -1;
  std::vector<std::unique_ptr<WsClient>> pages;
  for (int i = 0; i < kPages; ++i) {
    pages.push_back(std::make_unique<WsClient>());
    pages.back()->connect(kelp.port());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  long long before = cpu_ns(kelp.pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(kIdleMs));
  long long after = cpu_ns(kelp.pid());
  return before < 0 || after < 0 ? -1 : (after - before) / 1e6;
}

} // namespace

int main(int argc, char **argv) {
  std::vector<Build> builds = {{"this build", ""}};
  if (argc > 1) builds.push_back({"peer", argv[1]});
  int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 3;

  MpdFixture mpd;
  if (!mpd.start()) {
    fprintf(stderr, "MPD did not start:\n%s", mpd.log().c_str());
    return 1;
  }
  // Playing, so that no tick runs the stop hook and the idle figures are
  // kelp's own work.
  mpd.set_queue({"long/Steady Tone.flac"});
  mpd.mpc({"play"});

  printf("largest state gap seen by %d pages during %d s of each flood\n",
         kPages, kFloodMs / 1000);
  for (const Build &b : builds) {
    long answered = 0, sent = 0;
    double hook_gap = flood_gap(b, mpd, true, &answered);
    double command_gap = flood_gap(b, mpd, false, &sent);
    printf("  %-10s  50 hook clients: %6.0f ms (%ld answers)   "
           "one page's commands: %6.0f ms (%ld sent)\n",
           b.label, hook_gap, answered, command_gap, sent);
    mpd.set_queue({"long/Steady Tone.flac"}); // the command flood emptied it
    mpd.mpc({"play"});
  }

  printf("kelp's CPU time in %d s, %d pages open, no traffic "
         "(median of %d rounds, builds alternating)\n",
         kIdleMs / 1000, kPages, rounds);
  for (int interval : {200, 10}) {
    std::vector<std::vector<double>> samples(builds.size());
    for (int r = 0; r < rounds; ++r)
      for (size_t i = 0; i < builds.size(); ++i)
        samples[i].push_back(idle_cpu_ms(builds[i], mpd, interval));
    printf("  -i %-3d", interval);
    for (size_t i = 0; i < builds.size(); ++i)
      printf("  %s: %7.1f ms", builds[i].label, median(samples[i]));
    if (builds.size() == 2 && median(samples[1]) > 0)
      printf("  ratio %.3f", median(samples[0]) / median(samples[1]));
    printf("\n");
  }
  return 0;
}
