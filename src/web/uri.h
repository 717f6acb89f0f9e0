// Request-target handling: the path the handlers see.
#pragma once

#include <stddef.h>

// Turns the path part of a request target (the text before any '?') into
// the handlers' uri: percent-decoded ("+" stays "+"), every run of "/" or
// "\" made one "/", and every "." or ".." segment behind a separator
// deleted (not resolved), so the result never climbs above "/".
// `out` needs room for len + 1 bytes. Returns the length written (a NUL
// follows it), or -1 when the decoded path would contain a NUL byte.
int normalize_request_path(const char *path, size_t len, char *out);

// The value of one hexadecimal digit (either case), or -1 for any other
// character.
int hex_digit_value(char ch);

// Percent-decodes `len` bytes of `in` into `out` (`size` bytes, the NUL
// behind the text included): "%XY" with two hex digits becomes that byte
// (a NUL too: the caller decides what a decoded NUL means); any other '%'
// stays as it is, or with `strict` makes the result -1. Returns the decoded
// length, or -1 when it does not fit. "+" stays "+".
int percent_decode(const char *in, size_t len, char *out, size_t size,
                   bool strict);

// True when `path` has a ".." segment: at its start or after a "/", and
// up to its end or a "/".
bool has_dot_dot_segment(const char *path);
