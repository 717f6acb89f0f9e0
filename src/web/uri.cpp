// Request targets: percent-decoding and the normalisation of the path, so
// that nothing the browser sends can climb above the document root.
#include "web/uri.h"

int hex_digit_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// "%XY" with two hex digits becomes that byte; any other '%' stays as is.
// Returns the decoded length, or -1 when a NUL byte was decoded.
static int percent_decode(const char *in, size_t len, char *out) {
  size_t o = 0;
  for (size_t i = 0; i < len; i++) {
    int hi = -1, lo = -1;
    if (in[i] == '%' && i + 2 < len) {
      hi = hex_digit_value(in[i + 1]);
      lo = hex_digit_value(in[i + 2]);
    }
    if (hi >= 0 && lo >= 0) {
      char byte = (char)(hi * 16 + lo);
      if (byte == '\0') return -1;
      out[o++] = byte;
      i += 2;
    } else {
      if (in[i] == '\0') return -1;
      out[o++] = in[i];
    }
  }
  return (int)o;
}

static bool is_separator(char ch) { return ch == '/' || ch == '\\'; }

// Length of a "." or ".." segment starting at s[i], or 0 for anything else.
static size_t dot_segment_length(const char *s, size_t i, size_t n) {
  if (i < n && s[i] == '.') {
    if (i + 1 == n || is_separator(s[i + 1])) return 1;
    if (s[i + 1] == '.' && (i + 2 == n || is_separator(s[i + 2]))) return 2;
  }
  return 0;
}

int normalize_request_path(const char *path, size_t len, char *out) {
  int decoded = percent_decode(path, len, out);
  if (decoded < 0) return -1;
  size_t n = (size_t)decoded, i = 0, o = 0;
  // Compacting in place is safe: the write position never passes the read one.
  while (i < n) {
    char ch = out[i++];
    if (!is_separator(ch)) {
      out[o++] = ch;
      continue;
    }
    out[o++] = '/';
    for (;;) {
      if (i < n && is_separator(out[i])) {
        i++;
        continue;
      }
      size_t dots = dot_segment_length(out, i, n);
      if (dots == 0) break;
      i += dots;
    }
  }
  out[o] = '\0';
  return (int)o;
}
