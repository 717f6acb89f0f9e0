#include "embedded_files.h"

#include <string.h>

const struct embedded_file *find_embedded_file(const char *path) {
  for (const struct embedded_file *f = embedded_files; f->name != nullptr; ++f)
    if (strcmp(f->name, path) == 0)
      return f;
  return nullptr;
}

const struct embedded_extra *embedded_extra_of(const struct embedded_file *file) {
  return &embedded_extras[file - embedded_files];
}

static bool lies_inside(const void *data, size_t len, const unsigned char *start,
                        size_t start_len) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
  return start != nullptr && p >= start && p + len <= start + start_len;
}

bool is_embedded_bytes(const void *data, size_t len) {
  for (size_t i = 0; embedded_files[i].name != nullptr; i++)
    if (lies_inside(data, len, embedded_files[i].data, embedded_files[i].data_len) ||
        lies_inside(data, len, embedded_extras[i].gzip_data, embedded_extras[i].gzip_len))
      return true;
  return false;
}
