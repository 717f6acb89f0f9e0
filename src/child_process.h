// Starting the appliance's programs as argument vectors, never through a
// shell: spawned in a process group of their own, waited for up to a time
// limit, their output collected; and the word splitting of the parameter
// texts that plug-ins get.
#pragma once

#include <stddef.h>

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
// out), or -1 when the program could not be started at all.
int child_run(const char *const argv[], bool search_path,
              struct child_output *output, int limit_ms, const char *label);

// Splits `text` in place into words at blanks and tabs. A double quote opens
// or closes a stretch in which blanks belong to the word; the quotes are
// removed, so "" gives an empty word, and an unbalanced quote runs to the
// end. Stores at most `max` word pointers into `words`; returns the count.
int split_words(char *text, char *words[], int max);
