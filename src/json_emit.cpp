// JSON fragments written in place. The numeric and raw writers report the
// full length snprintf wanted, so a caller can see a cut (result >= size);
// the quoted writer reports what it stored, so a caller never steps past
// its buffer.
#include "json_emit.h"

#include <stdio.h>

// The escape letter for a byte that JSON strings must escape, or 0.
static char escape_letter(unsigned char c) {
  switch (c) {
  case '"': return '"';
  case '\\': return '\\';
  case '\b': return 'b';
  case '\f': return 'f';
  case '\n': return 'n';
  case '\r': return 'r';
  case '\t': return 't';
  default: return 0;
  }
}

// Written by hand rather than with snprintf: a listing has three numbers
// per song, and formatted printing cost more than the rest of the song.
// Same contract as snprintf "%ld": the text is cut to size - 1 bytes and
// always terminated, and the full length is returned.
int json_emit_int(char *pos, int size, long value) {
  if (size <= 0) return 0;
  char digits[24];
  int n = 0;
  // Works on the magnitude as unsigned, so LONG_MIN needs no special case.
  unsigned long magnitude = value < 0 ? 0UL - (unsigned long)value : (unsigned long)value;
  do {
    digits[n++] = (char)('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) digits[n++] = '-';
  int stored = n < size ? n : size - 1;
  for (int i = 0; i < stored; ++i) pos[i] = digits[n - 1 - i];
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

// Every byte is tested for room on its own, so a cut may fall between a
// backslash and its letter; the count stored is what the caller advances by.
int json_emit_quoted_str(char *pos, int size, const char *text) {
  int n = 0;
#define PUT(byte)                                                              \
  do {                                                                         \
    if (n < size) pos[n++] = (char)(byte);                                     \
  } while (0)
  PUT('"');
  for (const unsigned char *s = (const unsigned char *)text; *s != 0 && n < size;
       ++s) {
    char letter = escape_letter(*s);
    if (letter != 0) {
      PUT('\\');
      PUT(letter);
    } else {
      PUT(*s);
    }
  }
  PUT('"');
  PUT('\0');
#undef PUT
  return n > 0 ? n - 1 : 0;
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
