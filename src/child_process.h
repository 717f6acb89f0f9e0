// Starting the appliance's programs that get text from a page: always as an
// argument vector, never through a shell, and waited for.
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

// Starts argv[0] with the NULL-terminated `argv` (argv[0] looked up on PATH
// when `search_path`), and waits for it. Its standard input and error are
// the server's; its standard output is read into `output` when given, else
// it is the server's too. Nothing else of the server is inherited. Returns
// the wait status, or -1 when the program could not be started at all.
int child_run(const char *const argv[], bool search_path,
              struct child_output *output);

// Splits `text` in place into words at blanks and tabs. A double quote opens
// or closes a stretch in which blanks belong to the word; the quotes are
// removed, so "" gives an empty word, and an unbalanced quote runs to the
// end. Stores at most `max` word pointers into `words`; returns the count.
int split_words(char *text, char *words[], int max);

// Writes `word` into `dst` as one shell word: as it is when it holds only
// characters the shell takes literally, else in single quotes. Returns false
// (dst empty) when it does not fit.
bool shell_word(char *dst, size_t size, const char *word);
