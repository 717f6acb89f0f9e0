// The browser client compiled into the executable.
#pragma once

#include <stddef.h>

struct embedded_file {
  const char *name;           // request path, e.g. "/js/mpd.js"
  const unsigned char *data;  // the file's bytes; a NUL follows them
  const char *mimetype;
  size_t data_len;            // without the trailing NUL
};

extern const struct embedded_file embedded_files[];

const struct embedded_file *find_embedded_file(const char *path);
