// The MPD link state machine and the once-a-second push to every page.
// This unit is the only writer of mpd.link_state: other units read it and
// report what they found through the calls below. It also owns the link's
// password and each page's ClientMark.
#pragma once

#include <stdint.h>

struct mg_server;
struct mg_connection;

// MPD's binary chunk size on the link, raised from its default of 8 KiB at
// every connect so that a usual cover picture comes in one chunk.
#define MPD_BINARY_CHUNK_LIMIT (1024 * 1024)

void mpd_poll(struct mg_server *server);
void mpd_disconnect(void);
void push_to_client(struct mg_connection *conn);
// Takes a password from a page: the link reconnects and sends it. When MPD
// accepts it, it replaces the password in force; when MPD refuses it, the
// pages get MPD's message once and the link comes back with the old one.
void mpd_link_set_password(const char *password);
// The push of an online tick, run at once when MPD reports a change: the
// same messages to every page, without the tick's stop hook. Nothing
// unless the link is online.
void mpd_push_now(struct mg_server *server);
// Sends one page the current "state" (and whatever song or queue notice it
// has not seen), so that a page that has just opened need not wait for the
// next tick. Nothing unless the link is online.
void mpd_push_state_to(struct mg_connection *conn);
// Clears the MPD error on the link. A connection that cannot be used any
// more is marked failed here, so that the next tick drops it and connects
// again; the result is false then.
bool mpd_link_clear_error(void);
// Marks the link failed: a request found the connection unusable. The next
// tick drops it and the one after connects again.
void mpd_link_fail(void);
// Frees what the link keeps for a page whose connection has closed.
void mpd_link_page_closed(struct mg_connection *conn);
