// What the suites that run kelp against a real MPD share.
#pragma once

#include <string>
#include <vector>

#include "mpd_fixture.h"

// MPD's address as kelp's options.
inline std::vector<std::string> mpd_address_args(const MpdFixture &m) {
  return {"-h", "127.0.0.1", "-p", std::to_string(m.port())};
}

// Ends what a suite shared: kelp first, so that it never sees its MPD go.
template <class Front>
void end_suite(Front *&front, MpdFixture *&mpd) {
  delete front;
  front = nullptr;
  delete mpd;
  mpd = nullptr;
}
