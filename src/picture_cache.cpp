// The picture cache: a few recent songs' pictures, bounded in count, bytes
// and age, the least recently used dropped first.
#include "picture_cache.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "web/web.h"

// A slot is in use exactly when its uri is not null, so the zeroed array starts out as all free
// slots.
static struct cached_picture entries[PICTURE_CACHE_ENTRIES];
// The sum of len over the entries in use; free_entry and picture_cache_store must both keep it in
// step.
static size_t cached_bytes;
// A counter rather than a time: each find or store takes a new value, so no two entries tie for
// least recently used.
static unsigned long long use_clock;

// The length must come off the total before the memset, which is what marks the slot free.
static void free_entry(struct cached_picture *e) {
  cached_bytes -= e->len;
  free(e->uri);
  mg_buffer_unref(e->buffer);
  memset(e, 0, sizeof *e);
}

void picture_cache_clear(void) {
  for (struct cached_picture &e : entries)
    if (e.uri != nullptr) free_entry(&e);
}

static struct cached_picture *lookup(const char *uri) {
  for (struct cached_picture &e : entries)
    if (e.uri != nullptr && strcmp(e.uri, uri) == 0) return &e;
  return nullptr;
}

const struct cached_picture *picture_cache_find(const char *uri,
                                                long long now_ms) {
  struct cached_picture *e = lookup(uri);
  if (e == nullptr) return nullptr;
  // Age runs from the store, and a find does not renew it.
  if (now_ms - e->stored_ms >= PICTURE_CACHE_MS) {
    free_entry(e); // the file may have changed since
    return nullptr;
  }
  e->last_use = ++use_clock;
  return e;
}

// The free slot, or the least recently used entry freed.
static struct cached_picture *take_slot(void) {
  struct cached_picture *oldest = &entries[0];
  for (struct cached_picture &e : entries) {
    if (e.uri == nullptr) return &e;
    if (e.last_use < oldest->last_use) oldest = &e;
  }
  free_entry(oldest);
  return oldest;
}

// Entries without a picture are passed over, since dropping them frees no bytes. With 16,000,000
// bytes held and 1,000,000 coming, dropping a 300,000-byte picture is enough: 16,700,000 is within
// 16,777,216.
static void make_room(size_t len) {
  while (cached_bytes + len > PICTURE_CACHE_BYTES) {
    struct cached_picture *oldest = nullptr;
    for (struct cached_picture &e : entries)
      if (e.uri != nullptr && e.len > 0 &&
          (oldest == nullptr || e.last_use < oldest->last_use))
        oldest = &e;
    if (oldest == nullptr) return;
    free_entry(oldest);
  }
}

// FNV-1a over the bytes, with the length: changes whenever the picture does
// (as far as a browser's cache needs to know).
static void make_etag(char *etag, size_t size, const unsigned char *data,
                      size_t len) {
  unsigned long long hash = 14695981039346656037ull;
  for (size_t i = 0; i < len; i++) {
    hash ^= data[i];
    hash *= 1099511628211ull;
  }
  // A 4096-byte picture's tag ends in "-1000", the length in hex.
  snprintf(etag, size, "\"%016llx-%zx\"", hash, len);
}

const struct cached_picture *
picture_cache_store(const char *uri, unsigned char *data, size_t len,
                    const char *type, bool embedded, long long now_ms) {
  // The old entry goes first, even if the store then fails, so a uri never holds two slots.
  struct cached_picture *e = lookup(uri);
  if (e != nullptr) free_entry(e);
  char *uri_copy = strdup(uri);
  if (uri_copy == nullptr || len > PICTURE_CACHE_BYTES) {
    free(uri_copy);
    free(data);
    return nullptr;
  }
  make_room(len);
  struct mg_buffer *buffer = nullptr;
  if (data != nullptr && (buffer = mg_buffer_adopt(data, len)) == nullptr) {
    free(uri_copy);
    return nullptr;
  }
  // Taken only once nothing can fail any more, so a failed store costs no entry its slot.
  e = take_slot();
  e->uri = uri_copy;
  e->buffer = buffer;
  e->data = buffer != nullptr ? (const unsigned char *)mg_buffer_data(buffer)
                              : nullptr;
  e->len = buffer != nullptr ? len : 0;
  e->type = "";
  if (data != nullptr) {
    e->type = type;
    make_etag(e->etag, sizeof e->etag, data, len);
    e->embedded = embedded;
  }
  e->stored_ms = now_ms;
  e->last_use = ++use_clock;
  cached_bytes += e->len;
  return e;
}
