// Reading a song's cover picture from MPD on a given connection: the
// picture embedded in the song file first, else the cover file of its
// directory, chunk by chunk.
#pragma once

#include <stddef.h>

struct mpd_connection;

enum picture_fetch_result {
  PICTURE_FOUND,     // *pic holds the picture
  PICTURE_NONE,      // MPD has none for the song (or refused the uri)
  PICTURE_LINK_LOST, // the connection is of no further use
};

struct fetched_picture {
  unsigned char *data; // malloc'd; the caller frees it on PICTURE_FOUND
  size_t len;
  char type[64]; // MPD's "type", "" without one
  // Embedded in the song file (else its directory's cover file): it then
  // changes only with the song file's modification time.
  bool embedded;
};

// Pictures larger than `max_len` are not read into memory (PICTURE_NONE);
// a chunk larger than `chunk_limit` is not MPD's way and loses the link.
enum picture_fetch_result picture_fetch(struct mpd_connection *conn,
                                        const char *uri, size_t max_len,
                                        size_t chunk_limit,
                                        struct fetched_picture *pic);

// Clears an MPD refusal left on `conn`. False when the connection cannot
// be used any further.
bool picture_connection_usable(struct mpd_connection *conn);
