// The MPD link state machine and the once-a-second push to every page.
// The link runs on the MPD thread (mpd_thread.h), which owns mpd.conn,
// mpd.link_state, the password and the marks of the last status; this unit
// is the only writer of mpd.link_state. What the pages get is built there
// and posted to the web loop as a push, which the loop hands to each page
// with that page's ClientMark (kept on the loop, in connection_param).
#pragma once

#include <stdint.h>

#include "time_limits.h"

struct mg_server;
struct mg_connection;
struct link_push;

// MPD's binary chunk size on the link, raised from its default of 8 KiB at
// every connect so that a usual cover picture comes in one chunk.
#define MPD_BINARY_CHUNK_LIMIT (1024 * 1024)

// --- on the MPD thread -------------------------------------------------------

// One tick. What it builds for the pages is posted to `server`'s loop
// (nullptr: built and dropped, as in-process tests want it).
void mpd_poll(struct mg_server *server);
void mpd_disconnect(void);
// Takes a password from a page: the link reconnects and sends it. When MPD
// accepts it, it replaces the password in force; when MPD refuses it, the
// pages get MPD's message once and the link comes back with the old one.
void mpd_link_set_password(const char *password);
// The push of an online tick, run at once when MPD reports a change: the
// same messages to every page, without the tick's stop hook. Nothing
// unless the link is online.
void mpd_push_now(struct mg_server *server);
// What "MPD_API_GET_OUTPUTS" sends the asking page: the output names and
// whatever song or queue notice it has not seen yet, exactly as a push
// after a connect would, then the current "state" (nothing more while the
// link is down). Returns the push for the command to hand back.
struct link_push *mpd_outputs_push_for(unsigned long long page);
// Clears the MPD error on the link. A connection that cannot be used any
// more is marked failed here, so that the next tick drops it and connects
// again; the result is false then.
bool mpd_link_clear_error(void);
// Marks the link failed: a request found the connection unusable. The next
// tick drops it and the one after connects again.
void mpd_link_fail(void);
// What an online tick does when MPD's player is stopped: the appliance's
// stop hook, run by the loop (the link only asks for it). Set once at
// start; nullptr asks for nothing.
void mpd_link_on_stopped(void (*ask)(struct mg_server *server));

// --- on the loop
// ---------------------------------------------------------------

// Hands a push to its pages and frees it; the second form is mg_post's
// for a push that the link posted itself.
void mpd_deliver_push_to(struct mg_server *server, struct link_push *push);
void mpd_deliver_push(void *push);
// Frees a push that is not delivered.
void mpd_free_push(struct link_push *push);
// Frees what the link keeps for a page whose connection has closed.
void mpd_link_page_closed(struct mg_connection *conn);
