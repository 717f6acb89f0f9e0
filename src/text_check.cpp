// The one cleaning of outside text for logs and refusals.
#include "text_check.h"

#include <ctype.h>
#include <string.h>

// Copies outside text into a bounded buffer, putting '?' for what the chosen form refuses: names
// and ASCII go byte by byte, other text by whole UTF-8 sequences.
static bool name_byte(unsigned char ch) {
  return isalnum(ch) || ch == '.' || ch == '-' || ch == '_' || ch == ':';
}

size_t printable(char *out, size_t size, const char *text, size_t len,
                 enum printable_form form) {
  if (size == 0) return 0;
  const unsigned char *s = (const unsigned char *)text;
  size_t i = 0, n = 0;
  while (i < len && n + 1 < size) {
    unsigned char ch = s[i];
    if (form == PRINTABLE_NAME || ch < 0x80) {
      // isalnum follows the locale and may accept bytes from 0x80 up; the second test keeps names
      // ASCII.
      bool keep = form == PRINTABLE_NAME ? name_byte(ch) && ch < 0x80
                                         : ch >= 0x20 && ch != 0x7f;
      out[n++] = keep ? (char)ch : '?';
      i++;
      continue;
    }
    // The sequence must lie within `len`: `text` need not end there.
    unsigned char seq[5] = {};
    for (size_t k = 0; k < 4 && i + k < len; k++)
      seq[k] = s[i + k];
    int taken;
    int seq_len = utf8_sequence(seq, &taken);
    if (seq_len == 0) {
      out[n++] = '?';
    } else {
      // A sequence that does not fit whole ends the copy, so no character is cut: with size 4 and
      // n 2, two bytes plus the terminator need 5.
      if (n + (size_t)seq_len + 1 > size) break;
      memcpy(out + n, s + i, (size_t)seq_len);
      n += (size_t)seq_len;
    }
    i += (size_t)taken;
  }
  out[n] = '\0';
  return n;
}

size_t printable_text(char *out, size_t size, const char *text) {
  return printable(out, size, text, strlen(text), PRINTABLE_TEXT);
}
