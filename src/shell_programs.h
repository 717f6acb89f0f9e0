// Programs started through /bin/sh: the appliance's fixed command lines
// (with their time limits), the pipeline reader of the start-up reads, the
// quoting of a path as one shell word, and the event script's hooks. Text
// from a page never goes into a line built here.
#pragma once

#include <stddef.h>

struct mg_connection;

// Time limits of the programs waited for. A hook has to return quickly; the
// dashboard script measures the machine before it writes its files; lines
// under systemd-run return as soon as their transient unit has started;
// "sync" writes back what a plug-in left in the page cache.
#define EVENT_HOOK_LIMIT_MS 3000
#define DASHBOARD_LIMIT_MS 10000
#define SYSTEMD_RUN_LIMIT_MS 10000
#define SYNC_LIMIT_MS 30000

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

// Runs "<event script> <event>" within EVENT_HOOK_LIMIT_MS; the exit status
// is never looked at.
void run_event_hook(const char *event);
// The same with a limit of its own (the dashboard).
void run_event_hook_within(const char *event, int limit_ms);

// The idle stop's request, for mg_set_idle_stop: writes "connection is
// nothing. stop kelp." to standard error and runs "systemd-run systemctl
// stop kelp". Returns 0 when systemd-run handed the stop on.
int request_service_stop(void *unused);

// The playback-start hook: "isolate", then "stop-avahi" unless the page was
// opened through a ".local" name. Returns 0.
int isolate(struct mg_connection *conn);
