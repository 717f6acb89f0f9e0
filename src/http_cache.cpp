// Reading Accept-Encoding and If-None-Match by their grammar, for the
// bundle's compressed copies and entity tags.
#include "http_cache.h"

#include <string.h>
#include <strings.h>

static bool is_space(char ch) { return ch == ' ' || ch == '\t'; }

static const char *skip_space(const char *p) {
  while (is_space(*p))
    p++;
  return p;
}

// A token ends at a separator of the list or of its parameters.
static const char *token_end(const char *p) {
  while (*p != '\0' && *p != ',' && *p != ';' && *p != '=' && !is_space(*p))
    p++;
  return p;
}

static bool token_is(const char *start, const char *end, const char *word) {
  size_t len = (size_t)(end - start);
  return len == strlen(word) && strncasecmp(start, word, len) == 0;
}

// qvalue = "0" [ "." 0*3DIGIT ] / "1" [ "." 0*3"0" ], in thousandths; -1
// when the text is not one.
static int parse_qvalue(const char *start, const char *end) {
  if (start == end || (*start != '0' && *start != '1')) return -1;
  int whole = *start - '0';
  const char *p = start + 1;
  int thousandths = 0;
  if (p < end) {
    if (*p != '.' || end - p > 4) return -1;
    int scale = 100;
    for (p++; p < end; p++, scale /= 10) {
      if (*p < '0' || *p > '9') return -1;
      thousandths += (*p - '0') * scale;
    }
  }
  if (whole == 1 && thousandths != 0) return -1;
  return whole * 1000 + thousandths;
}

// Reads the parameters after a coding up to the next ',' or the end.
// Returns the q-value in thousandths (1000 when none is given), or -1 when
// the member is malformed. `*next` is set behind the member.
static int read_weight(const char *p, const char **next) {
  int q = 1000;
  bool ok = true;
  for (p = skip_space(p); *p == ';'; p = skip_space(p)) {
    const char *name = skip_space(p + 1);
    const char *name_end = token_end(name);
    p = skip_space(name_end);
    if (*p != '=') {
      ok = false;
      break;
    }
    const char *value = skip_space(p + 1);
    const char *value_end = token_end(value);
    p = value_end;
    if (token_is(name, name_end, "q")) {
      q = parse_qvalue(value, value_end);
      ok = ok && q >= 0;
    }
  }
  if (*p != ',' && *p != '\0') ok = false;
  while (*p != ',' && *p != '\0')
    p++;
  *next = p;
  return ok ? q : -1;
}

bool accepts_gzip(const char *accept_encoding) {
  int gzip_q = -1, identity_q = -1, any_q = -1; // -1: not listed
  const char *p = accept_encoding;
  while (*p != '\0') {
    p = skip_space(p);
    if (*p == ',') {
      p++;
      continue;
    }
    const char *coding = p;
    const char *coding_end = token_end(p);
    int q = read_weight(coding_end, &p);
    if (q < 0 || coding == coding_end) continue;
    if (token_is(coding, coding_end, "gzip") ||
        token_is(coding, coding_end, "x-gzip")) {
      if (gzip_q < 0) gzip_q = q;
    } else if (token_is(coding, coding_end, "identity")) {
      if (identity_q < 0) identity_q = q;
    } else if (token_is(coding, coding_end, "*")) {
      if (any_q < 0) any_q = q;
    }
  }
  if (gzip_q < 0) gzip_q = any_q;
  if (identity_q < 0) identity_q = any_q;
  return gzip_q > 0 && gzip_q >= identity_q;
}

bool if_none_match_matches(const char *if_none_match, const char *etag) {
  const char *p = skip_space(if_none_match);
  if (*p == '*') return *skip_space(p + 1) == '\0';
  size_t etag_len = strlen(etag);
  while (*p != '\0') {
    if (*p == ',' || is_space(*p)) {
      p++;
      continue;
    }
    if (strncmp(p, "W/", 2) == 0) p += 2;
    if (*p != '"') return false;
    const char *close = strchr(p + 1, '"');
    if (close == nullptr) return false;
    size_t len = (size_t)(close + 1 - p);
    if (len == etag_len && memcmp(p, etag, len) == 0) return true;
    p = skip_space(close + 1);
    if (*p != ',' && *p != '\0') return false;
  }
  return false;
}
