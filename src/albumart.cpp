// GET /albumart: the song's cover picture through MPD. The uri is checked
// here before MPD sees it, the picture comes from the cache or from MPD
// (embedded first, then the directory's cover file), and goes out as one
// sized answer with its type and entity tag.
#include "albumart.h"

#include <mpd/client.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <string>

#include "http_cache.h"
#include "monotonic_clock.h"
#include "mpd_link.h"
#include "mpd_thread.h"
#include "picture_cache.h"
#include "state.h"
#include "web/uri.h"
#include "web/web.h"

// --- the request ----------------------------------------------------------

// The value of "uri=" among the "&"-separated parameters, up to its end.
static const char *find_uri_param(const char *query, size_t *len) {
  for (const char *p = query; p != nullptr; p = strchr(p, '&')) {
    if (*p == '&') p++;
    if (strncmp(p, "uri=", 4) == 0) {
      p += 4;
      *len = strcspn(p, "&");
      return p;
    }
  }
  return nullptr;
}

// Percent-decodes `len` bytes into `out` (`size` bytes with the NUL).
// Returns the length, or -1 for a bad escape or too long a result.
static int decode_param(const char *in, size_t len, char *out, size_t size,
                        bool *has_control) {
  size_t o = 0;
  for (size_t i = 0; i < len; i++) {
    unsigned char byte = (unsigned char)in[i];
    if (byte == '%') {
      if (i + 2 >= len) return -1;
      int hi = hex_digit_value(in[i + 1]), lo = hex_digit_value(in[i + 2]);
      if (hi < 0 || lo < 0) return -1;
      byte = (unsigned char)(hi * 16 + lo);
      i += 2;
    }
    if (byte < 0x20 || byte == 0x7f) *has_control = true;
    if (o + 1 >= size) return -1;
    out[o++] = (char)byte;
  }
  out[o] = '\0';
  return (int)o;
}

static bool has_dot_dot_segment(const char *uri) {
  for (const char *p = uri; p != nullptr; p = strchr(p, '/')) {
    if (*p == '/') p++;
    if (p[0] == '.' && p[1] == '.' && (p[2] == '/' || p[2] == '\0'))
      return true;
  }
  return false;
}

enum albumart_uri albumart_song_uri(const char *query_string, char *out,
                                    size_t size) {
  size_t len = 0;
  const char *param =
      query_string != nullptr ? find_uri_param(query_string, &len) : nullptr;
  if (param == nullptr || len == 0) return ALBUMART_URI_BAD;
  size_t room = size < ALBUMART_MAX_URI + 1 ? size : ALBUMART_MAX_URI + 1;
  bool has_control = false;
  int n = decode_param(param, len, out, room, &has_control);
  if (n < 0) {
    out[0] = '\0';
    return ALBUMART_URI_BAD;
  }
  if (has_control || out[0] == '/' || has_dot_dot_segment(out) ||
      strstr(out, "://") != nullptr)
    return ALBUMART_URI_REFUSED;
  return ALBUMART_URI_OK;
}

// --- the picture's type -----------------------------------------------------

// MPD passes on what the song file's tag says. Only plain raster types
// are taken from it: a tag saying text/html or image/svg+xml would have
// the browser run what the file holds as this site's page. (The common
// misspelling "image/jpg" is left to the magic bytes, which name it right.)
static const char *const TRUSTED_TYPES[] = {
    "image/jpeg", "image/png",  "image/gif",  "image/webp",
    "image/bmp",  "image/avif", "image/tiff",
};

const char *albumart_picture_type(const unsigned char *data, size_t len,
                                  const char *mpd_type) {
  if (mpd_type != nullptr)
    for (const char *type : TRUSTED_TYPES)
      if (strcasecmp(mpd_type, type) == 0) return type;
  if (len >= 3 && memcmp(data, "\xff\xd8\xff", 3) == 0) return "image/jpeg";
  if (len >= 8 && memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0) return "image/png";
  if (len >= 6 &&
      (memcmp(data, "GIF87a", 6) == 0 || memcmp(data, "GIF89a", 6) == 0))
    return "image/gif";
  if (len >= 12 && memcmp(data, "RIFF", 4) == 0 &&
      memcmp(data + 8, "WEBP", 4) == 0)
    return "image/webp";
  return "application/octet-stream";
}

// --- reading through MPD --------------------------------------------------

enum fetch_result { FETCH_PICTURE, FETCH_NONE, FETCH_LINK_LOST };

struct picture {
  unsigned char *data; // malloc'd once the size is known
  size_t len;          // the size MPD announced
  size_t have;         // bytes read so far
  char type[64];       // MPD's "type", "" without one
};

typedef bool (*send_picture_fn)(struct mpd_connection *, const char *,
                                unsigned);

// After a failed request: an MPD refusal leaves the link usable and means
// no picture from this source; anything else means the link is gone.
static enum fetch_result after_failure(void) {
  return mpd_link_clear_error() ? FETCH_NONE : FETCH_LINK_LOST;
}

enum { CHUNK_FAILED = -1, CHUNK_NONE = -2 };

// Reads the pairs of one chunk's answer up to "binary". Returns the chunk
// length, CHUNK_NONE for an answer without a picture, or CHUNK_FAILED.
static long long read_chunk_head(struct picture *pic) {
  struct mpd_pair *pair;
  while ((pair = mpd_recv_pair(mpd.conn)) != nullptr) {
    bool is_binary = strcmp(pair->name, "binary") == 0;
    unsigned long long value = strtoull(pair->value, nullptr, 10);
    if (strcmp(pair->name, "size") == 0 && pic->have == 0)
      pic->len = (size_t)value;
    else if (strcmp(pair->name, "type") == 0)
      snprintf(pic->type, sizeof pic->type, "%s", pair->value);
    mpd_return_pair(mpd.conn, pair);
    if (is_binary) return (long long)value;
  }
  if (mpd_connection_get_error(mpd.conn) != MPD_ERROR_SUCCESS)
    return CHUNK_FAILED;
  return mpd_response_finish(mpd.conn) ? CHUNK_NONE : CHUNK_FAILED;
}

// Where the chunk's bytes go: into the picture when it is within the cap
// and the chunk as announced, else into `*scratch` to be dropped (the
// bytes must be read all the same: they stand before the answer's end).
static unsigned char *chunk_target(struct picture *pic, size_t chunk,
                                   unsigned char **scratch) {
  bool keep = chunk > 0 && pic->len <= ALBUMART_MAX_PICTURE &&
              pic->have + chunk <= pic->len;
  if (keep && pic->data == nullptr)
    pic->data = (unsigned char *)malloc(pic->len);
  if (keep && pic->data != nullptr) return pic->data + pic->have;
  *scratch = (unsigned char *)malloc(chunk > 0 ? chunk : 1);
  return *scratch;
}

static enum fetch_result read_one_chunk(send_picture_fn send, const char *uri,
                                        struct picture *pic, bool *done);

// One chunk, from `pic->have` on, within the request deadline. Sets
// `*done` when no chunk follows.
static enum fetch_result read_chunk(send_picture_fn send, const char *uri,
                                    struct picture *pic, bool *done) {
  *done = true;
  mpd_request_begin(mpd.conn);
  enum fetch_result result = read_one_chunk(send, uri, pic, done);
  mpd_request_end();
  return result;
}

static enum fetch_result read_one_chunk(send_picture_fn send, const char *uri,
                                        struct picture *pic, bool *done) {
  if (!send(mpd.conn, uri, (unsigned)pic->have)) return after_failure();
  long long chunk = read_chunk_head(pic);
  if (chunk == CHUNK_FAILED) return after_failure();
  if (chunk == CHUNK_NONE) return FETCH_NONE;
  if (chunk > MPD_BINARY_CHUNK_LIMIT) return FETCH_LINK_LOST; // not MPD's way
  unsigned char *scratch = nullptr;
  unsigned char *into = chunk_target(pic, (size_t)chunk, &scratch);
  if (into == nullptr) return FETCH_LINK_LOST; // the answer cannot be read
  bool received = mpd_recv_binary(mpd.conn, into, (size_t)chunk);
  bool dropped = scratch != nullptr; // too large, empty, or inconsistent
  free(scratch);
  if (!received || !mpd_response_finish(mpd.conn)) return after_failure();
  if (dropped) return FETCH_NONE;
  pic->have += (size_t)chunk;
  *done = pic->have == pic->len;
  return FETCH_PICTURE;
}

static enum fetch_result fetch(send_picture_fn send, const char *uri,
                               struct picture *pic) {
  memset(pic, 0, sizeof *pic);
  bool done = false;
  enum fetch_result result;
  do {
    result = read_chunk(send, uri, pic, &done);
  } while (result == FETCH_PICTURE && !done);
  if (result != FETCH_PICTURE) {
    free(pic->data);
    pic->data = nullptr;
  }
  return result;
}

// The embedded picture first, else the directory's cover file.
static enum fetch_result fetch_picture(const char *uri, struct picture *pic) {
  enum fetch_result result = fetch(mpd_send_readpicture, uri, pic);
  if (result != FETCH_NONE) return result;
  return fetch(mpd_send_albumart, uri, pic);
}

// --- the answer -------------------------------------------------------------

static int send_status(struct mg_connection *conn, int status,
                       const char *reason) {
  char body[64];
  int len = snprintf(body, sizeof body, "%d %s\n", status, reason);
  mg_send_status(conn, status);
  mg_send_header(conn, "Content-Type", "text/plain");
  mg_send_body(conn, body, (size_t)len);
  return 1;
}

// The browser may keep a picture for an hour and then asks again with its
// entity tag, which costs only a 304.
static int send_picture(struct mg_connection *conn,
                        const struct cached_picture *pic) {
  const char *known = mg_get_header(conn, "If-None-Match");
  bool unchanged = known != nullptr && if_none_match_matches(known, pic->etag);
  if (unchanged)
    mg_send_status(conn, 304);
  else
    mg_send_header(conn, "Content-Type", pic->type);
  mg_send_header(conn, "ETag", pic->etag);
  mg_send_header(conn, "Cache-Control", "max-age=3600");
  if (!unchanged) mg_send_header(conn, "X-Content-Type-Options", "nosniff");
  mg_send_body(conn, pic->data, pic->len);
  return 1;
}

// One request on its way: asked on the loop, read on the MPD thread,
// answered on the loop. The picture is a copy: the cache may let go of its
// entry before the answer is queued.
struct picture_request {
  struct mg_server *server;
  mg_conn_id conn;
  char uri[ALBUMART_MAX_URI + 1];
  int status; // 200, 404 or 503
  std::string data;
  char type[64];
  char etag[40];
};

static void answer_on_loop(void *data) {
  struct picture_request *r = static_cast<struct picture_request *>(data);
  struct mg_connection *conn = mg_find_connection(r->server, r->conn);
  if (conn != nullptr) {
    if (r->status == 200) {
      struct cached_picture pic = {};
      pic.data = (unsigned char *)r->data.data();
      pic.len = r->data.size();
      snprintf(pic.type, sizeof pic.type, "%s", r->type);
      snprintf(pic.etag, sizeof pic.etag, "%s", r->etag);
      send_picture(conn, &pic);
    } else if (r->status == 404) {
      send_status(conn, 404, "Not Found");
    } else {
      send_status(conn, 503, "Service Unavailable");
    }
    mg_answer_done(conn);
  }
  delete r;
}

// On the MPD thread: from the cache, else from MPD into the cache.
static void read_on_mpd_thread(void *data) {
  struct picture_request *r = static_cast<struct picture_request *>(data);
  r->status = 503;
  if (mpd.link_state == LINK_ONLINE && mpd.conn != nullptr) {
    long long now = monotonic_ms();
    const struct cached_picture *cached = picture_cache_find(r->uri, now);
    bool lost = false;
    if (cached == nullptr) {
      struct picture pic;
      enum fetch_result result = fetch_picture(r->uri, &pic);
      if (result == FETCH_LINK_LOST) {
        mpd_link_fail();
        lost = true;
      } else {
        size_t len = pic.data != nullptr ? pic.len : 0;
        const char *type = albumart_picture_type(
            pic.data, len, pic.type[0] != '\0' ? pic.type : nullptr);
        cached = picture_cache_store(r->uri, pic.data, len, type, now);
      }
    }
    if (!lost) r->status = 404;
    if (cached != nullptr && cached->data != nullptr) {
      r->status = 200;
      r->data.assign((const char *)cached->data, cached->len);
      snprintf(r->type, sizeof r->type, "%s", cached->type);
      snprintf(r->etag, sizeof r->etag, "%s", cached->etag);
    }
  }
  mg_post(r->server, answer_on_loop, r);
}

int albumart_request(struct mg_connection *conn) {
  char uri[ALBUMART_MAX_URI + 1];
  enum albumart_uri check =
      albumart_song_uri(conn->query_string, uri, sizeof uri);
  if (check == ALBUMART_URI_BAD) return send_status(conn, 400, "Bad Request");
  if (check == ALBUMART_URI_REFUSED) return send_status(conn, 404, "Not Found");
  struct picture_request *r = new picture_request();
  r->server = mg_server_of(conn);
  snprintf(r->uri, sizeof r->uri, "%s", uri);
  r->conn = mg_defer_answer(conn);
  mpd_thread_post(read_on_mpd_thread, r);
  return 1;
}
