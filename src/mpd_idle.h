// The second MPD connection, parked in MPD's idle command so that a change
// of the player, mixer, options, outputs or queue is pushed to the pages at
// once instead of at the next tick. It lives and dies with the link, on the
// MPD thread; when it cannot be had, the pages are served by the tick alone.
#pragma once

struct mg_server;

// Calls `on_change` each time MPD reports a change.
typedef void (*mpd_idle_change_fn)(struct mg_server *server);

// Opens the idle connection next to the link that has just come online,
// with the same address and password; each reported change calls
// `on_change` with `server`. A failure is logged once; the next connect of
// the link tries again.
void mpd_idle_open(struct mg_server *server, mpd_idle_change_fn on_change);
// Closes it, with the link. Nothing happens without one.
void mpd_idle_close(void);
// A number that changes whenever MPD reports a change of its database or
// of its stored playlists, and at every new connection: what was read from
// the library under one number still holds while it stays. 0 while there
// is no idle connection, when nothing read can be trusted to hold.
unsigned long mpd_idle_library_generation(void);
// The socket to wait on while the idle command waits for MPD's answer, or
// -1. The MPD thread waits on it between its pieces of work.
int mpd_idle_waiting_fd(void);
// MPD has answered (or the socket has failed): reads the answer within the
// request deadline, reports a change, and idles again. An answer that does
// not end within the deadline fails the link, which then reconnects.
void mpd_idle_readable(void);
