// Writers of JSON fragments into a caller's buffer. Each takes the write
// position, the room left and a value; none stores a byte past the room.
#pragma once

int json_emit_int(char *pos, int size, long value);
int json_emit_double(char *pos, int size, double value);
int json_emit_raw_str(char *pos, int size, const char *text);
int json_emit_quoted_str(char *pos, int size, const char *text);

// Inside a JSON string, each byte becomes at most this many: a byte below
// 0x20 without a short escape is written as \u00XX, and an ill-formed UTF-8
// byte as U+FFFD (three bytes), so that a browser can parse every message.
enum { JSON_ESCAPED_MAX = 6 };

// Escapes `text` as the contents of a JSON string (no surrounding quotes)
// into `dst` of `size` bytes, always NUL-terminated when size > 0. Returns
// the bytes written without the NUL; a text that does not fit is cut
// between two escapes or characters. Used by the printf-built messages.
int json_escape_into(char *dst, int size, const char *text);

// A bounded writer over one message buffer. Pieces go up to `limit`; the
// room between `limit` and `end` is kept for the closing pieces, so that a
// message cut short can still be closed as valid JSON. A piece that does
// not fit whole sets `full`, and from then on nothing more is added. An
// element (several pieces) is written between json_mark and
// json_element_fits, which takes it back whole when it did not fit.
// A NUL always follows the written text; it is never part of the message.
struct json_writer {
  char *start;
  char *pos;
  char *limit;
  char *end;
  char *mark; // start of the element being written
  bool full;
};

// Starts a message in `buffer` of `size` bytes, `closing_room` of them kept
// for json_put_closing.
void json_begin(struct json_writer *w, char *buffer, int size,
                int closing_room);
void json_put_raw(struct json_writer *w, const char *text);
void json_put_int(struct json_writer *w, long value);
void json_put_quoted(struct json_writer *w, const char *text);
// The contents of a JSON string, cut at an escape pair when the text is
// longer than the room: an error text is worth sending even when cut.
void json_put_escaped(struct json_writer *w, const char *text);
void json_mark(struct json_writer *w);
// True when the element begun at the mark fitted; else it is taken back.
bool json_element_fits(struct json_writer *w);
// A closing piece; it must fit into the kept room.
void json_put_closing(struct json_writer *w, const char *text);
int json_length(const struct json_writer *w);

// The two forms of the "error" message. The link and the listings send
// {"type":"error","data":"..."}; the command error rule sends
// {"type":"error", "data": "..."}. Pages have seen both; both stay.
enum json_error_form { ERROR_FORM_LINK, ERROR_FORM_COMMAND };

// Builds the "error" message carrying `text`, escaped, into `buffer` of
// `size` bytes; returns its length.
int json_error_message(char *buffer, int size, enum json_error_form form,
                       const char *text);
