// The one reader of command texts. Numbers are read as sscanf's "%u" reads
// them (white space skipped, an optional sign, a minus wrapping modulo
// 2^32); the forms with a text or values split a working copy of the text
// once, check that the first field is exactly the name and that the fields
// the form needs are there. A text argument is taken from the raw text, so
// it keeps its commas; values are taken as split, so they have none.
#include "command_args.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "command_json.h"

char *get_arg1(char *text) { return strchr(text, ',') + 1; }

char *get_arg2(char *text) { return get_arg1(get_arg1(text)); }

bool split_fields(const char *text, struct cmd_fields *fields) {
  fields->count = 0;
  fields->copy = strdup(text);
  if (fields->copy == nullptr) return false;
  char *save = nullptr;
  for (char *f = strtok_r(fields->copy, ",", &save);
       f != nullptr && fields->count < CMD_MAX_FIELDS;
       f = strtok_r(nullptr, ",", &save))
    fields->field[fields->count++] = f;
  return true;
}

void free_fields(struct cmd_fields *fields) {
  free(fields->copy);
  fields->copy = nullptr;
  fields->count = 0;
}

bool is_one_protocol_line(const char *text) {
  return strchr(text, '\n') == nullptr;
}

static bool read_numbers(const char *after_name, int count,
                         struct cmd_args *args) {
  const char *format = count == 1 ? ",%u" : ",%u,%u";
  return sscanf(after_name, format, &args->number[0], &args->number[1]) ==
         count;
}

// The forms whose text is split: the name, then at least one field (two for
// a number and a text). True when the text fits.
static bool read_split_form(const char *name, enum arg_form form, char *text,
                            struct cmd_args *args) {
  struct cmd_fields *f = &args->fields;
  if (!split_fields(text, f)) return false;
  bool number_first = form == ARGS_UNSIGNED_TEXT || form == ARGS_SIGNED_TEXT;
  int needed = number_first ? 2 : 1;
  if (f->count < 1 + needed || strcmp(f->field[0], name) != 0) return false;

  switch (form) {
  case ARGS_TEXT:
    args->text = get_arg1(text);
    return is_one_protocol_line(args->text);
  case ARGS_UNSIGNED_TEXT:
    args->value_number = (long)strtoul(f->field[1], nullptr, 10);
    args->text = get_arg2(text);
    return is_one_protocol_line(args->text);
  case ARGS_SIGNED_TEXT:
    args->value_number = strtol(f->field[1], nullptr, 10);
    args->text = get_arg2(text);
    return is_one_protocol_line(args->text);
  case ARGS_MPD_FIELD:
    args->value[0] = f->field[1];
    return is_one_protocol_line(args->value[0]);
  default: // ARGS_FIELDS
    for (int i = 0; i < 3 && i + 1 < f->count; ++i)
      args->value[i] = f->field[i + 1];
    return true;
  }
}

bool read_command_args(const char *name, enum arg_form form, char *text,
                       struct cmd_args *args) {
  *args = cmd_args{};
  args->name = name;
  switch (form) {
  case ARGS_NONE: args->fits = true; break;
  case ARGS_JSON:
    args->fits = json_args_parse(text + strlen(name), args);
    break;
  case ARGS_NUMBER:
  case ARGS_TWO_NUMBERS:
    args->fits =
        read_numbers(text + strlen(name), form == ARGS_NUMBER ? 1 : 2, args);
    break;
  default: args->fits = read_split_form(name, form, text, args); break;
  }
  return args->fits;
}

void free_command_args(struct cmd_args *args) {
  free_fields(&args->fields);
  json_args_free(args);
}
