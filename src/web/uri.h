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
