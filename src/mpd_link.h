// The MPD link state machine and the once-a-second push to every page.
#pragma once

#include <stdint.h>

struct mg_server;
struct mg_connection;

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
// Clears the MPD error on the link. False when the connection cannot be
// used any more, so the caller marks the link failed.
bool mpd_link_clear_error(void);
int mpd_put_state(char *buffer, int *current_song_id,
                  uint32_t *queue_version);
