// Cover pictures through MPD's readpicture and albumart commands, which
// both answer one chunk a request, from the offset asked for.
#include "picture_fetch.h"

#include <mpd/async.h>
#include <mpd/client.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct reading {
  struct mpd_connection *conn;
  const char *uri;
  size_t max_len, chunk_limit;
  struct fetched_picture *pic;
  size_t have; // bytes read so far
};

typedef bool (*send_picture_fn)(struct mpd_connection *, const char *,
                                unsigned);

bool picture_connection_usable(struct mpd_connection *conn) {
  return mpd_connection_clear_error(conn) &&
         mpd_async_get_error(mpd_connection_get_async(conn)) ==
             MPD_ERROR_SUCCESS;
}

// After a failed request: an MPD refusal leaves the connection usable and
// means no picture from this source; anything else means it is gone.
static enum picture_fetch_result after_failure(struct reading *r) {
  return picture_connection_usable(r->conn) ? PICTURE_NONE : PICTURE_LINK_LOST;
}

enum { CHUNK_FAILED = -1, CHUNK_NONE = -2 };

// Reads the pairs of one chunk's answer up to "binary". Returns the chunk
// length, CHUNK_NONE for an answer without a picture, or CHUNK_FAILED.
static long long read_chunk_head(struct reading *r) {
  struct mpd_pair *pair;
  while ((pair = mpd_recv_pair(r->conn)) != nullptr) {
    bool is_binary = strcmp(pair->name, "binary") == 0;
    unsigned long long value = strtoull(pair->value, nullptr, 10);
    if (strcmp(pair->name, "size") == 0 && r->have == 0)
      r->pic->len = (size_t)value;
    else if (strcmp(pair->name, "type") == 0)
      snprintf(r->pic->type, sizeof r->pic->type, "%s", pair->value);
    mpd_return_pair(r->conn, pair);
    if (is_binary) return (long long)value;
  }
  if (mpd_connection_get_error(r->conn) != MPD_ERROR_SUCCESS)
    return CHUNK_FAILED;
  return mpd_response_finish(r->conn) ? CHUNK_NONE : CHUNK_FAILED;
}

// Where the chunk's bytes go: into the picture when it is within the cap
// and the chunk as announced, else into `*scratch` to be dropped (the
// bytes must be read all the same: they stand before the answer's end).
static unsigned char *chunk_target(struct reading *r, size_t chunk,
                                   unsigned char **scratch) {
  struct fetched_picture *pic = r->pic;
  bool keep =
      chunk > 0 && pic->len <= r->max_len && r->have + chunk <= pic->len;
  if (keep && pic->data == nullptr)
    pic->data = (unsigned char *)malloc(pic->len);
  if (keep && pic->data != nullptr) return pic->data + r->have;
  *scratch = (unsigned char *)malloc(chunk > 0 ? chunk : 1);
  return *scratch;
}

// One chunk, from `r->have` on. Sets `*done` when no chunk follows.
static enum picture_fetch_result read_chunk(send_picture_fn send,
                                            struct reading *r, bool *done) {
  *done = true;
  if (!send(r->conn, r->uri, (unsigned)r->have)) return after_failure(r);
  long long chunk = read_chunk_head(r);
  if (chunk == CHUNK_FAILED) return after_failure(r);
  if (chunk == CHUNK_NONE) return PICTURE_NONE;
  if ((size_t)chunk > r->chunk_limit) return PICTURE_LINK_LOST;
  unsigned char *scratch = nullptr;
  unsigned char *into = chunk_target(r, (size_t)chunk, &scratch);
  if (into == nullptr) return PICTURE_LINK_LOST; // the answer cannot be read
  bool received = mpd_recv_binary(r->conn, into, (size_t)chunk);
  bool dropped = scratch != nullptr; // too large, empty, or inconsistent
  free(scratch);
  if (!received || !mpd_response_finish(r->conn)) return after_failure(r);
  if (dropped) return PICTURE_NONE;
  r->have += (size_t)chunk;
  *done = r->have == r->pic->len;
  return PICTURE_FOUND;
}

static enum picture_fetch_result fetch(send_picture_fn send,
                                       struct reading *r) {
  memset(r->pic, 0, sizeof *r->pic);
  r->have = 0;
  bool done = false;
  enum picture_fetch_result result;
  do {
    result = read_chunk(send, r, &done);
  } while (result == PICTURE_FOUND && !done);
  if (result != PICTURE_FOUND) {
    free(r->pic->data);
    r->pic->data = nullptr;
    r->pic->len = 0;
  }
  return result;
}

enum picture_fetch_result picture_fetch(struct mpd_connection *conn,
                                        const char *uri, size_t max_len,
                                        size_t chunk_limit,
                                        struct fetched_picture *pic) {
  struct reading r = {conn, uri, max_len, chunk_limit, pic, 0};
  enum picture_fetch_result result = fetch(mpd_send_readpicture, &r);
  pic->embedded = result == PICTURE_FOUND;
  if (result != PICTURE_NONE) return result;
  return fetch(mpd_send_albumart, &r);
}
