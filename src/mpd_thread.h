// The MPD thread: the thread that talks to MPD for the pages (the cover
// pictures have workers of their own). It owns both MPD connections of the
// link (mpd.conn and the idle connection), the link's state, password and
// marks of the last status, and mpd.out_buf, and runs the work posted to it
// one piece at a time, in the order it was posted: the ticks and the pages'
// commands. What it
// finds goes back to the web loop with mg_post, never the other way round:
// the loop never waits for this thread.
//
// Every request it makes on a connection is bracketed by
// mpd_request_begin / mpd_request_end. The loop calls mpd_deadline_check
// at every pass; a request that has run MPD_REQUEST_DEADLINE_MS is cut by
// shutting its socket down, so the blocked read returns with an error and
// the link fails and reconnects as after any other failed request.
#pragma once

struct mg_server;
struct mpd_connection;

// Starts the thread; its first work is the link's first connect. `server`
// is where its results are posted (mg_post). Returns 0, or -1 when the
// thread or its wake-up descriptor cannot be made (nothing then runs).
int mpd_thread_start(struct mg_server *server);
// Ends the thread: a request in progress is cut, the link closed
// (mpd_disconnect), the thread joined. Nothing is posted to the loop after
// it has returned.
void mpd_thread_stop(void);

// Queues `fn(data)` to run on the MPD thread after everything queued
// before. Any thread may call it while the thread runs; `data` is handed
// over with the call.
void mpd_thread_post(void (*fn)(void *data), void *data);
// Queues one tick of the link (mpd_poll) unless one is waiting already, so
// that a slow MPD never piles ticks up. Called by the loop once a second.
void mpd_thread_tick(void);
// True once mpd_thread_stop has begun: no new connect is started.
bool mpd_thread_stopping(void);

// The link is online, as the MPD thread last left it; any thread may ask.
bool mpd_link_online(void);

// A request on `conn` begins (its deadline starts now) or has ended. One
// at a time: the thread makes one request at a time. Called on the MPD
// thread; a connection is never freed between begin and end.
// mpd_request_end returns true when the deadline cut the request.
void mpd_request_begin(struct mpd_connection *conn);
// The same for a socket that is not a connection yet (a connect).
void mpd_request_begin_fd(int fd);
bool mpd_request_end(void);
// On the loop: cuts the request in progress when it has passed its
// deadline (logged once: "MPD request timed out"). Returns true when it cut.
bool mpd_deadline_check(void);
