// The browser client compiled into the executable.
#pragma once

#include <stddef.h>

struct embedded_file {
  const char *name;          // request path, e.g. "/js/mpd.js"
  const unsigned char *data; // the file's bytes; a NUL follows them
  const char *mimetype;
  size_t data_len; // without the trailing NUL
};

extern const struct embedded_file embedded_files[];

const struct embedded_file *find_embedded_file(const char *path);

// What is served beside each file for browsers that ask for compression or
// revalidation. embedded_extras[i] belongs to embedded_files[i]; both
// tables end together.
struct embedded_extra {
  const char *etag; // strong tag of the raw bytes, quotes included
  const unsigned char
      *gzip_data; // gzip copy, or nullptr when it is not smaller
  size_t gzip_len;
  const char *gzip_etag; // strong tag of the gzip copy
};

extern const struct embedded_extra embedded_extras[];

const struct embedded_extra *
embedded_extra_of(const struct embedded_file *file);

// The first byte of the bundle's bytes (both copies of every file) and the
// end of the last. The assembler lays them out together in the executable's
// read-only data, so everything between the two stays unchanged for the
// life of the process: the web layer may send it from where it is.
void embedded_bounds(const void **begin, const void **end);
