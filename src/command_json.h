// The reader of the commands that take one JSON object after the first
// comma ("NAME,{...}"), and the error replies that name what is wrong.
//
// A command in this form is never silent: a text that is not a JSON
// object, a member missing or of the wrong kind, a member the command does
// not know, each gets
//   {"type":"error", "data": "<NAME>: <problem>"}
// to the asking page, where the problem names the member, for example
//   "uri" is missing
//   "mode" must be add, next or replace
//   "offset" must be a whole number from 0 to 4294967295
//   "search.any" must be a string
//   "name" is empty
//   "name" must not contain a line feed
//   "ofset" is unknown
//   not a JSON object
// and while the MPD link is not online every such command is answered
//   <NAME>: MPD is not connected
// Texts read from the object are whole JSON strings: commas, quotation
// marks, backslashes and any UTF-8 reach MPD unchanged.
//
// A handler reads its members through one json_reader, which keeps the
// first problem found; after a problem every read returns a harmless value
// (an empty text, 0, -1), so a handler reads all it needs and then checks
// json_read_ok once.
#pragma once

#include <stdint.h>

#include "command_args.h"

// Parses the text that follows a command's name: a comma, then exactly one
// JSON object (white space around it allowed). True when it is one; the
// object is kept in args->json until json_args_free.
bool json_args_parse(const char *after_name, struct cmd_args *args);
void json_args_free(struct cmd_args *args);

// An object among the arguments: the top one, or one nested in it, whose
// member names the problems give as "outer.inner".
struct json_obj {
  const void *value; // the parsed object, nullptr for none
  char path[48];     // "" for the top object
};

#define JSON_PROBLEM_SIZE 192

struct json_reader {
  const char *name; // the command's name, which begins every error text
  struct json_obj top;
  char problem[JSON_PROBLEM_SIZE]; // the first problem found, "" for none
};

// Begins reading the arguments of a JSON-form command. When the text was
// not a JSON object, that is the reader's problem from the start.
void json_read_begin(struct json_reader *r, const struct cmd_args *args);
bool json_read_ok(const struct json_reader *r);
// Records a problem of the caller's own (the first one stays).
void json_read_fail(struct json_reader *r, const char *problem);

// Whether the object has the member `key` (of any kind).
bool json_has(const struct json_obj *o, const char *key);
// Refuses every member of `o` that is not among the `count` names.
void json_read_only(struct json_reader *r, const struct json_obj *o,
                    const char *const *keys, int count);
// A required text that can go to MPD as one argument: a string, not empty,
// with no line feed and no NUL. "" on a problem. The text lives as long
// as the arguments.
const char *json_read_text(struct json_reader *r, const struct json_obj *o,
                           const char *key);
// A whole number from 0 to 4294967295; `fallback` when the member is absent
// and not `required`.
uint32_t json_read_unsigned(struct json_reader *r, const struct json_obj *o,
                            const char *key, bool required, uint32_t fallback);
// A required whole number that fits a long.
long json_read_integer(struct json_reader *r, const struct json_obj *o,
                       const char *key);
// true or false; false when absent.
bool json_read_bool(struct json_reader *r, const struct json_obj *o,
                    const char *key);
// A required string that is one of the `count` choices: its index, or -1.
// The problem lists the choices ("must be add, next or replace").
int json_read_choice(struct json_reader *r, const struct json_obj *o,
                     const char *key, const char *const *choices, int count);
// Every member of `o` as a text that can go to MPD as one argument (a
// string with no line feed and no NUL; empty allowed), in the object's key
// order: at most `max` of them, into `keys` and `values`, which live as
// long as the arguments. The count, or -1 on a problem ("\"filter\" has
// more than 8 members", "\"filter.Album\" must be a string").
int json_read_text_members(struct json_reader *r, const struct json_obj *o,
                           const char **keys, const char **values, int max);
// Records the caller's problem with the member `key` of `o`, named as the
// reader names members ("\"filter.Mood\" is not a tag").
void json_read_member_fail(struct json_reader *r, const struct json_obj *o,
                           const char *key, const char *problem);
// A required object member, into `out`. False on a problem.
bool json_read_object(struct json_reader *r, const struct json_obj *o,
                      const char *key, struct json_obj *out);

// Builds {"type":"error", "data": "<name>: <problem>"} into `buffer`
// (OUT_BUF_SIZE bytes); returns its length.
int json_command_error(char *buffer, const char *name, const char *problem);
// The same for the reader's first problem.
int json_read_refusal(const struct json_reader *r, char *buffer);
