// The argument forms of the pages' commands and the one reader that takes a
// command text apart into what its form needs. A command text is a name
// followed by arguments, each introduced by a comma, with no quoting.
#pragma once

struct mg_connection;

// How a command's text carries its arguments.
enum arg_form {
  ARGS_NONE,          // nothing is read; any text that begins with the name
  ARGS_NUMBER,        // ",%u" after the name, as sscanf reads it
  ARGS_TWO_NUMBERS,   // ",%u,%u" after the name
  ARGS_TEXT,          // the raw text after the first comma
  ARGS_UNSIGNED_TEXT, // a number (strtoul) and the raw text after the second
                      // comma
  ARGS_SIGNED_TEXT, // a number (strtol) and the raw text after the second comma
  ARGS_FIELDS,      // up to three values as split; the first required
  ARGS_MPD_FIELD,   // one value as split that goes to MPD
  ARGS_JSON,        // one JSON object after the first comma (command_json.h)
};

// Fields of a command text split at commas, empty fields skipped (as strtok
// with "," splits). `copy` is the heap working copy the fields point into.
#define CMD_MAX_FIELDS 5
struct cmd_fields {
  char *copy;
  char *field[CMD_MAX_FIELDS];
  int count; // fields found, at most CMD_MAX_FIELDS
};

// What the reader found. Texts point into the command text, values into the
// working copy; both stay valid until free_command_args.
struct cmd_args {
  const char *name;     // the command's name
  bool fits;            // the text has the command's form
  unsigned number[2];   // ARGS_NUMBER, ARGS_TWO_NUMBERS
  long value_number;    // the number of the two *_TEXT forms
  const char *text;     // the text argument, commas and all
  const char *value[3]; // ARGS_FIELDS, ARGS_MPD_FIELD; nullptr if absent
  struct cmd_fields fields;
  void *json; // ARGS_JSON: the object read, owned; see command_json.h
};

// How a handler is written.
//
// A command that talks to MPD has a `command_handler` (the row's `run`).
// It runs on the MPD thread, in the order the pages' commands arrived, and
// may use mpd.conn, mpd.out_buf and everything else the MPD thread owns
// (mpd_thread.h); `conn` is always nullptr there: the page's connection
// belongs to the loop. It makes its libmpdclient calls, builds its reply in
// mpd.out_buf and returns its length (0: no reply); the dispatcher applies
// the error rule and sends the reply to the asking page. It never waits for
// a program: a hook to run after its MPD call is asked for with
// command_then_hook (commands.h) and the row carries CMD_HOOK_AFTER, so the
// page's next command waits for the hook; a hook before it is the row's
// CMD_HOOK_FIRST.
//
// A command of the appliance (programs, the NAS settings) has a
// `loop_command_handler` (the row's `on_loop`). It runs on the web loop
// once the MPD thread has let the command pass its gate; `args` and the
// command text live only during the call (copy what is needed later). It
// starts its programs with the watched runners (child_start, shell_start,
// hook_start) and answers exactly once, at once or from a program's end,
// with command_reply (commands.h), which also lets the page's next command
// go. It never touches mpd.conn or mpd.out_buf.
typedef int command_handler(const struct cmd_args *args,
                            struct mg_connection *conn);
struct command_job;
typedef void loop_command_handler(struct command_job *job,
                                  const struct cmd_args *args);

// Reads `text`, which begins with `name`, in `form`. Returns args->fits.
// Always pair with free_command_args.
bool read_command_args(const char *name, enum arg_form form, char *text,
                       struct cmd_args *args);
void free_command_args(struct cmd_args *args);

// The position just after the first comma of `text`, or after the second.
// Both require that the commas exist.
char *get_arg1(char *text);
char *get_arg2(char *text);

// Splits a working copy of `text`. False when the copy cannot be made
// (nothing to free then).
bool split_fields(const char *text, struct cmd_fields *fields);
void free_fields(struct cmd_fields *fields);

// True when `text` can go to MPD as one argument. MPD's protocol is one
// command per line, so a line feed in a page's text would end the command
// there and have MPD run the rest as commands of its own.
bool is_one_protocol_line(const char *text);
