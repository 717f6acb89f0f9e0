// The dispatcher of the pages' WebSocket commands. A command arrives on
// the loop, waits in its page's queue, passes the gate and makes its MPD
// calls on the MPD thread (in arrival order over all pages), runs its
// hooks or programs on the loop, and sends at most one reply to the asking
// page. A page's commands run one after another: one that waits for a
// hook or program holds that page's later commands, but neither the MPD
// thread nor any other page. Commands without a step on the loop go on to
// the MPD thread at once, so a page's commands are not slowed by waiting
// for each other's round trips.
#pragma once

#include <stddef.h>

#include "command_table.h"

struct mg_connection;
struct mg_server;

// Takes the command text in conn->content for the asking page (loop).
// Returns 1: the WebSocket stays open (0 for a page that floods kelp with
// more commands than its queue holds: it is closed).
int callback_mpd(struct mg_connection *conn);
// The page's connection has closed: its queued commands still run, their
// replies are dropped.
void commands_page_closed(struct mg_connection *conn);

// --- for the handlers on the MPD thread
// ---------------------------------------

// After the handler's MPD call, the loop runs the event script's hook
// `event` (a string literal; "isolate" also runs "stop-avahi" unless the
// page was opened through a ".local" name), then the reply goes out.
void command_then_hook(const char *event);
// "MPD_API_GET_OUTPUTS": the asking page gets the output names, its song
// and queue notices and the state, as the link's push would send them.
void command_send_outputs(void);

// --- for the handlers on the loop
// -------------------------------------------------

// The command's one answer: `len` bytes of `text` to the asking page (0:
// none; an MPD error pending when the command passed the gate replaces it
// unless the row keeps its own reply). Ends the command.
void command_reply(struct command_job *job, const char *text, int len);
// The loop's server, for a handler that starts something there.
struct mg_server *command_server(struct command_job *job);
