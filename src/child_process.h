// Starting the appliance's programs as argument vectors, never through a
// shell: spawned in a process group of their own, watched by the web loop
// up to a time limit (the loop never waits for them), their output
// collected; and the word splitting of the parameter texts that plug-ins
// get.
#pragma once

#include <stddef.h>

struct mg_server;

// Where a child's standard output goes: `buf` receives at most size - 1
// bytes as a NUL-terminated text; the rest is read and dropped, so the child
// never blocks on a full pipe. Bytes equal to `drop_byte` are left out
// (-1 keeps every byte).
struct child_output {
  char *buf;
  int size;
  int len;
  int drop_byte;
};

// Starts argv[0] with the null-terminated `argv` (argv[0] looked up on PATH
// when `search_path`), and waits for it. Its standard input and error are
// the server's; its standard output is read into `output` when given, else
// it is the server's too. Nothing else of the server is inherited.
//
// The child leads a process group of its own. When it has not ended (or,
// with `output`, not closed its output) `limit_ms` after the start, the
// whole group is killed with SIGKILL, the line "command timed out: <label>"
// goes to standard error (`label` nullptr: argv[0]), and the output read so
// far stays in `output`.
//
// Returns the wait status (that of a child killed by SIGKILL after a time
// out), or -1 when the program could not be started at all. This form
// waits, so the server uses it only before its loop runs; everything on
// the loop uses child_start.
int child_run(const char *const argv[], bool search_path,
              struct child_output *output, int limit_ms, const char *label);

// What a watched program's end calls on the loop: the wait status as
// child_run returns it. `data` is the caller's.
typedef void (*child_done_fn)(void *data, int status);

// Gives the runner the loop it watches programs from. Once, at start.
void child_watch_init(struct mg_server *server);

// child_run's program, started and left to the loop: its exit is seen
// through a pidfd and its output through the pipe, both watched by the
// loop, and `done(data, status)` runs on the loop once it has ended and
// closed its output, or at its limit (after the kill and the time-out
// line). `output`, when given, must live until then. A program that cannot
// be started calls `done` with -1 from a later pass. Never waits, except
// without a loop (no child_watch_init: parts driven by tests), where it
// runs child_run and calls `done` before it returns.
void child_start(const char *const argv[], bool search_path,
                 struct child_output *output, int limit_ms, const char *label,
                 child_done_fn done, void *data);

// A child killed at its limit that has not exited at once (stuck in the
// kernel, say on a hung network mount) is left to the reaper, which looks
// for its end without waiting. Called by the loop each pass; returns the
// children still to reap.
int child_reap(void);
// The process is stopping: every running program's group gets SIGTERM,
// and a program asked for from now on is not started (its `done` gets -1
// from a later pass, as for one that cannot be started).
void child_terminate_all(void);
// The loop is about to end (before mg_destroy_server): what still runs is
// killed with its group, without the time-out line, and its `done` called
// with that status; nothing is started any more. What `done` posts runs
// in the server's last pass.
void child_watch_end(void);
// Programs started by child_start that have not ended yet.
int child_running(void);

// Splits `text` in place into words at blanks and tabs. A double quote opens
// or closes a stretch in which blanks belong to the word; the quotes are
// removed, so "" gives an empty word, and an unbalanced quote runs to the
// end. Stores at most `max` word pointers into `words`; returns the count.
int split_words(char *text, char *words[], int max);
