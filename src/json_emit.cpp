// JSON fragments written in place. The numeric and raw writers report the
// full length snprintf wanted, so a caller can see a cut (result >= size);
// the quoted writer reports what it stored, so a caller never steps past
// its buffer.
#include "json_emit.h"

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
    while (*s != 0 && escape_letter(*s) == 0) ++s;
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
