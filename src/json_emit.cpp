// JSON fragments written in place. The numeric and raw writers report the
// full length snprintf wanted, so a caller can see a cut (result >= size);
// the quoted writer reports what it stored, so a caller never steps past
// its buffer.
#include "json_emit.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "text_check.h"

// What each byte needs inside a JSON string: nothing (0), a short escape
// (its letter), the six-byte form \u00XX ('u': the other bytes below 0x20,
// which JSON.parse refuses raw), or a look at the UTF-8 sequence it begins
// ('8': every byte from 0x80). A table, because the quoted writer asks for
// every byte of every text.
static constexpr struct escape_table {
  char kind[256] = {};
  constexpr escape_table() {
    for (int b = 0; b < 0x20; b++)
      kind[b] = 'u';
    for (int b = 0x80; b < 0x100; b++)
      kind[b] = '8';
    kind['"'] = '"';
    kind['\\'] = '\\';
    kind['\b'] = 'b';
    kind['\f'] = 'f';
    kind['\n'] = 'n';
    kind['\r'] = 'r';
    kind['\t'] = 't';
  }
} escapes;

static char escape_kind(unsigned char c) { return escapes.kind[c]; }

// One piece of escaped output for the text at `s`: `out` receives its
// bytes (at most 6), and the result is their count; `*taken` says how many
// source bytes it stands for.
static int escape_unit(const unsigned char *s, char out[6], int *taken) {
  char kind = escape_kind(*s);
  *taken = 1;
  if (kind == 0) {
    out[0] = (char)*s;
    return 1;
  }
  if (kind == 'u') {
    static const char hex[] = "0123456789abcdef";
    memcpy(out, "\\u00", 4);
    out[4] = hex[*s >> 4];
    out[5] = hex[*s & 0xf];
    return 6;
  }
  if (kind == '8') {
    int len = utf8_sequence(s, taken);
    if (len > 0) {
      memcpy(out, s, (size_t)len);
      return len;
    }
    memcpy(out, "\xef\xbf\xbd", 3); // U+FFFD, the replacement character
    return 3;
  }
  out[0] = '\\';
  out[1] = kind;
  return 2;
}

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
// fits into `size` bytes, so a cut may fall inside an escape; the count
// stored, less the NUL, is what the caller advances by. Runs of bytes that
// need no escape are copied whole: titles and paths are almost all plain,
// and a listing writes thousands of them.
int json_emit_quoted_str(char *pos, int size, const char *text) {
  if (size <= 0) return 0;
  const unsigned char *s = (const unsigned char *)text;
  int n = 0;
  pos[n++] = '"';
  while (n < size) {
    const unsigned char *run = s;
    while (*s != 0 && escape_kind(*s) == 0)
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
    char unit[6];
    int taken;
    int unit_len = escape_unit(s, unit, &taken);
    for (int i = 0; i < unit_len && n < size; i++)
      pos[n++] = unit[i];
    s += taken;
  }
  if (n < size) pos[n++] = '"';
  if (n < size) pos[n++] = '\0';
  return n - 1;
}

// The contents of a JSON string for printf-built messages. An escape (or
// a character) is written whole or not at all, so the text never ends in
// a lone backslash that would swallow the closing quotation mark.
int json_escape_into(char *dst, int size, const char *text) {
  if (size <= 0) return 0;
  int n = 0;
  const unsigned char *s = (const unsigned char *)text;
  while (*s != 0) {
    char unit[6];
    int taken;
    int unit_len = escape_unit(s, unit, &taken);
    if (n + unit_len > size - 1) break;
    memcpy(dst + n, unit, (size_t)unit_len);
    n += unit_len;
    s += taken;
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
