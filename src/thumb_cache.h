// The thumbnails made so far, in memory and, when a cache directory is
// set, on disk, so that they outlive the service's idle stop. A thumbnail
// of a picture embedded in the song file is keyed by the song's uri, its
// modification time as MPD gives it and the size: a changed song file gets
// a new thumbnail, and a hit needs no picture from MPD. One of a cover
// file, which changes without its songs, is keyed by the picture's bytes
// (their entity tag) and the size. Both stores are bounded and drop the
// least recently used entries first. Safe to call from any thread.
#pragma once

#include <stddef.h>

enum {
  THUMB_CACHE_MEMORY_BYTES = 8 * 1024 * 1024,
  THUMB_CACHE_DISK_BYTES = 64 * 1024 * 1024,
  THUMB_CACHE_MAX_KEY = 4200, // a uri of 2048 bytes, its time and the size
};

// Uses `dir` (created when missing) for the disk store; nullptr or "" keeps
// thumbnails in memory only. Returns 0, or -1 when the directory cannot be
// made or read (memory only then).
int thumb_cache_open(const char *dir);

// Writes the key of (uri, modified, size) into `key` (THUMB_CACHE_MAX_KEY
// bytes). Returns false when it does not fit.
bool thumb_cache_key(const char *uri, const char *modified, int size,
                     char *key);

// Writes the key of the picture with entity tag `picture_etag` at `size`
// into `key` (THUMB_CACHE_MAX_KEY bytes). It begins with a line feed, which
// no song's key does.
void thumb_cache_picture_key(const char *picture_etag, int size, char *key);

// The quoted entity tag of a key.
void thumb_cache_etag(const char *key, char *etag, size_t etag_size);

// Looks `key` up in memory, then on disk. On a hit, *data (malloc'd, the
// caller frees) and *len hold the thumbnail. Returns false on a miss.
bool thumb_cache_find(const char *key, unsigned char **data, size_t *len);

// Keeps a copy of the thumbnail in both stores.
void thumb_cache_store(const char *key, const unsigned char *data, size_t len);

// Forgets every entry in memory and closes the disk store (its files stay).
void thumb_cache_close(void);
