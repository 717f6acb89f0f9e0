// A small memory cache of the cover pictures that pages asked for lately,
// so that every page showing the same song costs MPD one read. Songs
// without a picture are kept too, so their absence is not asked again.
#pragma once

#include <stddef.h>

enum {
  PICTURE_CACHE_ENTRIES = 32,             // songs kept at most
  PICTURE_CACHE_BYTES = 16 * 1024 * 1024, // picture bytes kept at most
  PICTURE_CACHE_MS = 5 * 60 * 1000,       // an entry is read again after this
};

struct mg_buffer;

struct cached_picture {
  char *uri; // the song's uri (heap); nullptr: a free slot
  // The picture, shared with the answers that send it, so that an entry
  // dropped from the cache lives on until they are out; nullptr: the song
  // has none. `data` and `len` are its bytes.
  struct mg_buffer *buffer;
  const unsigned char *data;
  size_t len;
  // Content type, "" when there is no picture: a static text (one of
  // albumart_picture_type's), so that an answer may keep it after the slot
  // is freed or reused by another worker.
  const char *type;
  char etag[40]; // quoted entity tag, "" when there is no picture
  bool embedded; // from the song file itself, not its directory's cover
  long long stored_ms;
  unsigned long long last_use;
};

// The fresh entry for `uri`, or nullptr.
const struct cached_picture *picture_cache_find(const char *uri,
                                                long long now_ms);

// Stores what MPD gave for `uri` (data nullptr and len 0: no picture, else
// `embedded` in the song file or not, of `type`, a static text), taking
// over `data` (from malloc),
// and evicts the least recently used entries until the bounds hold.
// Returns the entry, or nullptr when there was no memory for it or the
// picture alone exceeds the bytes bound (`data` is freed then).
const struct cached_picture *
picture_cache_store(const char *uri, unsigned char *data, size_t len,
                    const char *type, bool embedded, long long now_ms);

// Frees every entry.
void picture_cache_clear(void);
