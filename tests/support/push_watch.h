// Watching the once-a-second push under load: pages that time their
// "state" messages while a flood of requests or commands runs against the
// same kelp. Shared by the tests and the benchmark.
#pragma once

#include <atomic>
#include <functional>

// Floods run until `stop` is set and count what they got done in `done`.
using Flood =
    std::function<void(std::atomic<bool> &stop, std::atomic<long> &done)>;

// Opens `pages` WebSocket pages on 127.0.0.1:port, starts `flood` on its own
// thread, and after a short ramp watches the pages for `watch_ms`. Returns
// the longest time any page went without a "state" message, the edges of
// the watch included (a page that got none scores the whole watch). The
// flood's count lands in `done`.
double largest_state_gap(int port, int pages, int watch_ms, const Flood &flood,
                         long *done = nullptr);

// `clients` keep-alive connections, each looping "GET /p/attach?t=1";
// counts the 200 answers.
Flood hook_request_flood(int port, int clients);

// One page sending commands that keep MPD busy and get no reply (filling
// the queue with the 1200-song directory "many", clearing it, setting the
// volume to 40) as fast as kelp reads them; counts the commands sent.
Flood page_command_flood(int port);
