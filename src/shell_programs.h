// Programs started through /bin/sh: the appliance's fixed command lines
// (with their time limits), the pipeline reader of the start-up reads, the
// quoting of a path as one shell word, and the event script's hooks. Text
// from a page never goes into a line built here.
#pragma once

#include <stddef.h>

#include "child_process.h"
#include "time_limits.h"

struct mg_connection;

// Runs `line` through /bin/sh and waits for it, at most `limit_ms` (then
// its process group is killed and the time-out logged, naming the line).
// Returns the wait status, or -1 when no process could be created.
int shell_run(const char *line, int limit_ms);

// Runs the pipeline `line` and reads its standard output in pieces of at
// most size - 1 bytes (a piece also ends after a line feed); the last piece
// stays in `field`, which is empty when the pipeline printed nothing. Each
// piece is written to standard output when `echo`. Returns -1 when the
// pipeline cannot be started, else 0; its exit status is not looked at.
int shell_read(const char *line, char *field, int size, bool echo);

// Writes `word` into `dst` as one shell word: as it is when it holds only
// characters the shell takes literally, else in single quotes. Returns false
// (dst empty) when it does not fit.
bool shell_word(char *dst, size_t size, const char *word);

// Runs "<event script> <event>" within EVENT_HOOK_LIMIT_MS and waits; the
// exit status is never looked at. Before the loop runs only (and tests).
void run_event_hook(const char *event);

// The idle stop's request, for mg_set_idle_stop: writes "connection is
// nothing. stop kelp." to standard error and starts "systemd-run systemctl
// stop kelp" (as shell_start, within SYSTEMD_RUN_LIMIT_MS); its end calls
// `answer(token, status)`, status 0 when systemd-run handed the stop on.
void request_service_stop(void *unused, void (*answer)(void *token, int status),
                          void *token);

// --- watched by the loop (child_start), never waited for
// ----------------------

// `line` through /bin/sh within `limit_ms`; `done(data, status)` on the loop
// at its end, as child_start (`done` may be nullptr).
void shell_start(const char *line, int limit_ms, child_done_fn done,
                 void *data);
// "<event script> <event>" within `limit_ms`, then `done` (may be nullptr).
void hook_start(const char *event, int limit_ms, child_done_fn done,
                void *data);
// The stop hook of a stopped player, asked for by the link at its tick:
// at most one runs at a time, so a tick while the last one still runs
// starts none.
void stop_hook_ask(void);
// The playback-start hooks: "isolate", then "stop-avahi" unless the page
// was opened through a ".local" name (`local_name`), then `done`.
void isolate_start(bool local_name, child_done_fn done, void *data);
// Whether a page that sent `host` as its Host header counts as opened
// through a ".local" name; no Host header counts so too, as there is no
// sign of an address the page used.
bool host_is_local_name(const char *host);
