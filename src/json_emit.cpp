// JSON fragments written in place. The numeric and raw writers report the
// full length snprintf wanted, so a caller can see a cut (result >= size);
// the quoted writer reports what it stored, so a caller never steps past
// its buffer.
#include "json_emit.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

// The escape letter for each byte that JSON strings must escape, else 0.
// A table, because the quoted writer asks for every byte of every text.
static constexpr struct escape_table {
  char letter[256] = {};
  constexpr escape_table() {
    letter['"'] = '"';
    letter['\\'] = '\\';
    letter['\b'] = 'b';
    letter['\f'] = 'f';
    letter['\n'] = 'n';
    letter['\r'] = 'r';
    letter['\t'] = 't';
  }
} escapes;

static char escape_letter(unsigned char c) { return escapes.letter[c]; }

int json_emit_int(char *pos, int size, long value) {
  if (size <= 0) return 0;
  char digits[24];
  int n = 0;
  // Works on the magnitude as unsigned, so LONG_MIN needs no special case.
  unsigned long magnitude =
      value < 0 ? 0UL - (unsigned long)value : (unsigned long)value;
  do {
    digits[n++] = (char)('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) digits[n++] = '-';
  int stored = n < size ? n : size - 1;
  for (int i = 0; i < stored; ++i)
    pos[i] = digits[n - 1 - i];
  pos[stored] = '\0';
  return n;
}

int json_emit_double(char *pos, int size, double value) {
  if (size <= 0) return 0;
  return snprintf(pos, (size_t)size, "%g", value);
}

int json_emit_raw_str(char *pos, int size, const char *text) {
  if (size <= 0) return 0;
  return snprintf(pos, (size_t)size, "%s", text);
}

// The text is the prefix of '"', the escaped text, '"' and the NUL that
// fits into `size` bytes, so a cut may fall between a backslash and its
// letter; the count stored, less the NUL, is what the caller advances by.
// Runs of bytes that need no escape are copied whole: titles and paths are
// almost all plain, and a listing writes thousands of them.
int json_emit_quoted_str(char *pos, int size, const char *text) {
  if (size <= 0) return 0;
  const unsigned char *s = (const unsigned char *)text;
  int n = 0;
  pos[n++] = '"';
  while (n < size) {
    const unsigned char *run = s;
    while (*s != 0 && escape_letter(*s) == 0)
      ++s;
    int len = (int)(s - run);
    if (len >= size - n) {
      memcpy(pos + n, run, (size_t)(size - n));
      n = size;
      break;
    }
    memcpy(pos + n, run, (size_t)len);
    n += len;
    if (*s == 0) break;
    pos[n++] = '\\';
    if (n < size) pos[n++] = escape_letter(*s);
    ++s;
  }
  if (n < size) pos[n++] = '"';
  if (n < size) pos[n++] = '\0';
  return n - 1;
}

// The contents of a JSON string for printf-built messages. An escape pair
// is written whole or not at all, so the text never ends in a lone
// backslash that would swallow the closing quotation mark.
int json_escape_into(char *dst, int size, const char *text) {
  if (size <= 0) return 0;
  int n = 0;
  for (const unsigned char *s = (const unsigned char *)text; *s != 0; ++s) {
    char letter = escape_letter(*s);
    int need = letter != 0 ? 2 : 1;
    if (n + need > size - 1) break;
    if (letter != 0) {
      dst[n++] = '\\';
      dst[n++] = letter;
    } else {
      dst[n++] = (char)*s;
    }
  }
  dst[n] = '\0';
  return n;
}

void json_begin(struct json_writer *w, char *buffer, int size,
                int closing_room) {
  w->start = w->pos = w->mark = buffer;
  w->end = buffer + size;
  w->limit = w->end - closing_room;
  w->full = false;
  if (size > 0) *buffer = '\0';
}

// A writer's piece fitted when its text and its NUL were stored.
static bool fitted(const char *pos, int room, int n) {
  return n < room && pos[n] == '\0';
}

static void advance_if_fitted(struct json_writer *w, int room, int n) {
  if (fitted(w->pos, room, n))
    w->pos += n;
  else
    w->full = true;
}

// The fixed pieces are copied as json_emit_raw_str would write them, but
// without a formatted print per piece: a listing has thousands of them, and
// formatting them costs as much as reading the songs from MPD.
void json_put_raw(struct json_writer *w, const char *text) {
  if (w->full) return;
  size_t n = strlen(text);
  if ((ptrdiff_t)n >= w->limit - w->pos) {
    w->full = true;
    return;
  }
  memcpy(w->pos, text, n + 1);
  w->pos += n;
}

void json_put_int(struct json_writer *w, long value) {
  if (w->full) return;
  int room = (int)(w->limit - w->pos);
  advance_if_fitted(w, room, json_emit_int(w->pos, room, value));
}

void json_put_quoted(struct json_writer *w, const char *text) {
  if (w->full) return;
  int room = (int)(w->limit - w->pos);
  advance_if_fitted(w, room, json_emit_quoted_str(w->pos, room, text));
}

void json_put_escaped(struct json_writer *w, const char *text) {
  if (w->full) return;
  w->pos += json_escape_into(w->pos, (int)(w->limit - w->pos), text);
}

void json_mark(struct json_writer *w) { w->mark = w->pos; }

bool json_element_fits(struct json_writer *w) {
  if (!w->full) return true;
  w->pos = w->mark;
  *w->pos = '\0';
  return false;
}

void json_put_closing(struct json_writer *w, const char *text) {
  w->pos += json_emit_raw_str(w->pos, (int)(w->end - w->pos), text);
}

int json_length(const struct json_writer *w) {
  return (int)(w->pos - w->start);
}

int json_error_message(char *buffer, int size, enum json_error_form form,
                       const char *text) {
  static const char tail[] = "\"}";
  struct json_writer w;
  json_begin(&w, buffer, size, (int)sizeof tail);
  json_put_raw(&w, form == ERROR_FORM_LINK
                       ? "{\"type\":\"error\",\"data\":\""
                       : "{\"type\":\"error\", \"data\": \"");
  json_put_escaped(&w, text);
  json_put_closing(&w, tail);
  return json_length(&w);
}
