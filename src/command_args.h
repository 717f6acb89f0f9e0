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

// A command's handler: acts on the arguments for the asking page and
// returns the length of the reply built in mpd.out_buf, 0 for none.
typedef int command_handler(const struct cmd_args *args,
                            struct mg_connection *conn);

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
