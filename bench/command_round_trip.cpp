// A command's round trip through kelp, for this build against a peer build
// (an earlier commit built elsewhere) in the same run: a page sends a
// command and waits for its reply, again and again. Two commands: one that
// the appliance answers ("MPD_API_GET_MPDHOST") and a short listing that
// MPD answers (a queue page of one song). The difference between the two
// builds is what handing the command to another thread and back costs.
//
//   cmake --build <build> --target command_round_trip
//   <build>/bench/command_round_trip [PEER_KELP_BINARY] [rounds]
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "bench_support.h"

namespace {

struct Figures {
  double median_us = 0, p90_us = 0;
};

Figures round_trips(WsClient &page, const char *command, const char *reply,
                    int rounds) {
  std::vector<double> us;
  for (int i = 0; i < rounds; i++) {
    auto t = BenchClock::now();
    page.send(command);
    if (!page.receive_containing(reply, 3000)) break;
    us.push_back(ms_since(t) * 1000);
  }
  Figures f;
  f.median_us = median(us);
  std::sort(us.begin(), us.end());
  if (!us.empty()) f.p90_us = us[us.size() * 9 / 10];
  return f;
}

struct Result {
  Figures appliance, listing;
};

bool measure(const MpdFixture &server, const char *binary, int rounds,
             Result *out) {
  if (binary != nullptr)
    setenv("KELP_BENCH_BINARY", binary, 1);
  else
    unsetenv("KELP_BENCH_BINARY");
  KelpProcess kelp;
  bool started = start_bench_kelp(kelp, server);
  unsetenv("KELP_BENCH_BINARY");
  if (!started) return false;
  WsClient page;
  if (!page.connect(kelp.port())) return false;
  round_trips(page, "MPD_API_GET_MPDHOST", "\"mpdhost\"", 50); // warm up
  out->appliance =
      round_trips(page, "MPD_API_GET_MPDHOST", "\"mpdhost\"", rounds);
  out->listing =
      round_trips(page, "MPD_API_GET_QUEUE,0", "\"type\":\"queue\"", rounds);
  return true;
}

} // namespace

int main(int argc, char **argv) {
  const char *peer = argc > 1 ? argv[1] : nullptr;
  int rounds = argc > 2 ? atoi(argv[2]) : 2000;
  MpdFixture server;
  if (!start_bench_mpd(server)) return 1;
  server.set_queue({"albums/Aurora/01 Dawn.flac"});
  // Alternating builds, three times each, so that drift hits both alike.
  std::vector<Result> ours, theirs;
  for (int i = 0; i < 3; i++) {
    Result r;
    if (!measure(server, nullptr, rounds, &r)) return 1;
    ours.push_back(r);
    if (peer != nullptr) {
      if (!measure(server, peer, rounds, &r)) return 1;
      theirs.push_back(r);
    }
  }
  auto best = [](const std::vector<Result> &rs, bool listing) {
    std::vector<double> m;
    for (const Result &r : rs)
      m.push_back(listing ? r.listing.median_us : r.appliance.median_us);
    return median(m);
  };
  printf("round trip, median of %d (median of 3 runs), us:\n", rounds);
  printf("  %-22s %10s %10s\n", "", "this", peer != nullptr ? "peer" : "");
  printf("  %-22s %10.1f", "MPD_API_GET_MPDHOST", best(ours, false));
  if (peer != nullptr) printf(" %10.1f", best(theirs, false));
  printf("\n  %-22s %10.1f", "MPD_API_GET_QUEUE,0", best(ours, true));
  if (peer != nullptr) printf(" %10.1f", best(theirs, true));
  printf("\n");
  return 0;
}
