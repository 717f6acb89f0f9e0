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

// What is served beside each file for browsers that ask for compression or
// revalidation. embedded_extras[i] belongs to embedded_files[i]; both
// tables end together.
struct embedded_extra {
  const char *etag;                // strong tag of the raw bytes, quotes included
  const unsigned char *gzip_data;  // gzip copy, or NULL when it is not smaller
  size_t gzip_len;
  const char *gzip_etag;           // strong tag of the gzip copy
};

extern const struct embedded_extra embedded_extras[];

const struct embedded_extra *embedded_extra_of(const struct embedded_file *file);

// True when the bytes lie inside one file of the bundle (either copy), so
// that they live as long as the process.
bool is_embedded_bytes(const void *data, size_t len);
