// What the suites that run kelp against a real MPD share.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kelp_process.h"
#include "mpd_fixture.h"

// MPD's address as kelp's options.
inline std::vector<std::string> mpd_address_args(const MpdFixture &m) {
  return {"-h", "127.0.0.1", "-p", std::to_string(m.port())};
}

// Starts kelp on `m` (with `env` added) and waits until its link is up.
inline bool
start_linked(KelpProcess &kelp, const MpdFixture &m,
             const std::vector<std::pair<std::string, std::string>> &env = {}) {
  KelpOptions o;
  o.args = mpd_address_args(m);
  o.env = env;
  return kelp.start(o) && kelp.wait_for_output("MPD connected.\n", 5000);
}

// Ends what a suite shared: kelp first, so that it never sees its MPD go.
template <class Front> void end_suite(Front *&front, MpdFixture *&mpd) {
  delete front;
  front = nullptr;
  delete mpd;
  mpd = nullptr;
}
