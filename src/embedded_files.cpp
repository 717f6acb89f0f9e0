// Lookups in the embedded bundle: a path's record, its compressed copy and
// entity tags, and the bounds of the bundle's bytes in the executable.
#include "embedded_files.h"

#include <stdint.h>
#include <string.h>

const struct embedded_file *find_embedded_file(const char *path) {
  for (const struct embedded_file *f = embedded_files; f->name != nullptr; ++f)
    if (strcmp(f->name, path) == 0) return f;
  return nullptr;
}

const struct embedded_extra *
embedded_extra_of(const struct embedded_file *file) {
  return &embedded_extras[file - embedded_files];
}

// Widens [*low, *high) to take in `len` bytes at `data` (none when null).
static void take_in(const unsigned char *data, size_t len, uintptr_t *low,
                    uintptr_t *high) {
  if (data == nullptr) return;
  uintptr_t at = (uintptr_t)data;
  if (at < *low) *low = at;
  if (at + len > *high) *high = at + len;
}

void embedded_bounds(const void **begin, const void **end) {
  uintptr_t low = UINTPTR_MAX;
  uintptr_t high = 0;
  for (size_t i = 0; embedded_files[i].name != nullptr; i++) {
    take_in(embedded_files[i].data, embedded_files[i].data_len, &low, &high);
    take_in(embedded_extras[i].gzip_data, embedded_extras[i].gzip_len, &low,
            &high);
  }
  if (high == 0) low = 0; // an empty bundle: an empty range
  *begin = (const void *)low;
  *end = (const void *)high;
}
