#include "embedded_files.h"

#include <string.h>

const struct embedded_file *find_embedded_file(const char *path) {
  for (const struct embedded_file *f = embedded_files; f->name != nullptr; ++f)
    if (strcmp(f->name, path) == 0)
      return f;
  return nullptr;
}
