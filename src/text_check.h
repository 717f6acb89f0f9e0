// Outside text checked byte by byte: well-formed UTF-8, and the one
// cleaning of page, MPD and program text that is written to a log line or
// shown in a refusal, so that no such text can start a line of its own.
#pragma once

#include <stddef.h>

// The length of the well-formed UTF-8 sequence at `s` (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0. `*taken` is
// set to the bytes it spans, or for an ill-formed one to its lead and the
// continuation bytes that still fitted it, which browsers decode as one
// U+FFFD. `s` is NUL-terminated, so no read passes its end.
static inline int utf8_sequence(const unsigned char *s, int *taken) {
  unsigned char lead = s[0];
  int len;
  unsigned char lo = 0x80, hi = 0xbf; // the second byte's range
  if (lead >= 0xc2 && lead <= 0xdf) {
    len = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    len = 3;
    if (lead == 0xe0) lo = 0xa0;
    if (lead == 0xed) hi = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    len = 4;
    if (lead == 0xf0) lo = 0x90;
    if (lead == 0xf4) hi = 0x8f;
  } else {
    *taken = 1;
    return 0;
  }
  int i = 1;
  if (s[1] >= lo && s[1] <= hi)
    for (i = 2; i < len && s[i] >= 0x80 && s[i] <= 0xbf; i++) {
    }
  *taken = i;
  return i == len ? len : 0;
}

enum printable_form {
  // Every byte below 0x20, 0x7f and every ill-formed UTF-8 sequence
  // becomes '?'; all else stays, so ordinary text reads as it was sent.
  PRINTABLE_TEXT,
  // Only what a host name may hold stays: letters, digits, '.', '-', '_'
  // and ':'; everything else becomes '?'.
  PRINTABLE_NAME,
};

// Copies `len` bytes of `text` into `out` (`size` bytes, NUL-terminated
// when size > 0), made safe for a log line or a refusal's text; cut to fit,
// never inside a character. Returns the length written.
size_t printable(char *out, size_t size, const char *text, size_t len,
                 enum printable_form form);

// The same for a NUL-terminated text.
size_t printable_text(char *out, size_t size, const char *text);

// An outside text (MPD's error message, say) cleaned for one log line, for
// use in place: fprintf(stderr, "...: %s\n", log_safe(text).c_str()).
struct log_safe {
  explicit log_safe(const char *text) {
    printable_text(buf, sizeof buf, text != nullptr ? text : "(null)");
  }
  const char *c_str() const { return buf; }
  char buf[1024];
};
