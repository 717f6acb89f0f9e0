// Request targets: percent-decoding and the normalisation of the path, so
// that nothing the browser sends can climb above the document root.
#include "web/uri.h"

#include <string.h>

int hex_digit_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

int percent_decode(const char *in, size_t len, char *out, size_t size,
                   bool strict) {
  size_t o = 0;
  for (size_t i = 0; i < len; i++) {
    int hi = -1, lo = -1;
    if (in[i] == '%' && i + 2 < len) {
      hi = hex_digit_value(in[i + 1]);
      lo = hex_digit_value(in[i + 2]);
    }
    if (o + 1 >= size) return -1;
    if (hi >= 0 && lo >= 0) {
      out[o++] = (char)(hi * 16 + lo);
      i += 2;
    } else {
      if (in[i] == '%' && strict) return -1;
      out[o++] = in[i];
    }
  }
  out[o] = '\0';
  return (int)o;
}

bool has_dot_dot_segment(const char *path) {
  for (const char *p = path; (p = strstr(p, "..")) != nullptr; p += 2) {
    bool starts = p == path || p[-1] == '/';
    bool ends = p[2] == '\0' || p[2] == '/';
    if (starts && ends) return true;
  }
  return false;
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
  int decoded = percent_decode(path, len, out, len + 1, false);
  if (decoded < 0 || memchr(out, '\0', (size_t)decoded) != nullptr) return -1;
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
