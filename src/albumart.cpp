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

#include "http_cache.h"
#include "monotonic_clock.h"
#include "picture_worker.h"
#include "state.h"
#include "thumbnail.h"
#include "web/uri.h"
#include "web/web.h"

// --- the request ----------------------------------------------------------

// The value of "<name>=" among the "&"-separated parameters, up to its
// end, or nullptr.
static const char *find_param(const char *query, const char *name,
                              size_t *len) {
  size_t name_len = strlen(name);
  for (const char *p = query; p != nullptr; p = strchr(p, '&')) {
    if (*p == '&') p++;
    if (strncmp(p, name, name_len) == 0 && p[name_len] == '=') {
      p += name_len + 1;
      *len = strcspn(p, "&");
      return p;
    }
  }
  return nullptr;
}

// Percent-decodes `len` bytes into `out` (`size` bytes with the NUL),
// noting a control character (NUL included). Returns the length, or -1
// for a bad escape or too long a result.
static int decode_param(const char *in, size_t len, char *out, size_t size,
                        bool *has_control) {
  int n = percent_decode(in, len, out, size, true);
  for (int i = 0; i < n; i++)
    if ((unsigned char)out[i] < 0x20 || out[i] == 0x7f) *has_control = true;
  return n;
}

enum albumart_uri albumart_song_uri(const char *query_string, char *out,
                                    size_t size) {
  size_t len = 0;
  const char *param =
      query_string != nullptr ? find_param(query_string, "uri", &len) : nullptr;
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

// --- the answer -------------------------------------------------------------

static int send_status(struct mg_connection *conn, int status) {
  mg_send_status_page(conn, status);
  return 1;
}

// The browser may keep a picture for an hour and then asks again with its
// entity tag, which costs only a 304.
static int send_picture(struct mg_connection *conn, struct mg_buffer *body,
                        const char *type, const char *etag) {
  const char *known = mg_get_header(conn, "If-None-Match");
  bool unchanged = known != nullptr && if_none_match_matches(known, etag);
  if (unchanged)
    mg_send_status(conn, 304);
  else
    mg_send_header(conn, "Content-Type", type);
  mg_send_header(conn, "ETag", etag);
  mg_send_header(conn, "Cache-Control", "max-age=3600");
  if (!unchanged) mg_send_header(conn, "X-Content-Type-Options", "nosniff");
  mg_send_body_buffer(conn, body); // shared with the cache, not copied
  return 1;
}

// An artist or album name: percent-decoded, at most PICTURE_MAX_TAG bytes.
// A control character (a line feed would end MPD's command line) gets 404,
// as for a uri.
static int read_tag_param(const char *query, const char *name, char *out) {
  size_t len = 0;
  const char *param = find_param(query, name, &len);
  if (param == nullptr) return 400;
  bool has_control = false;
  if (decode_param(param, len, out, PICTURE_MAX_TAG + 1, &has_control) < 0)
    return 400;
  return has_control ? 404 : 0;
}

// "size=N" with N one of the thumbnail sizes; absent: the picture itself.
static int read_size_param(const char *query, int *size) {
  size_t len = 0;
  const char *param = find_param(query, "size", &len);
  *size = 0;
  if (param == nullptr) return 0;
  char digits[8];
  if (len == 0 || len >= sizeof digits || strspn(param, "0123456789") < len)
    return 400;
  memcpy(digits, param, len);
  digits[len] = '\0';
  *size = atoi(digits);
  return thumbnail_size_allowed(*size) ? 0 : 400;
}

// Reads the request into `job`. Returns 0, or the status to answer with.
static int read_job(const char *query, struct picture_job *job) {
  memset(job, 0, sizeof *job);
  if (query == nullptr) return 400;
  size_t len = 0;
  int status = 0;
  if (find_param(query, "uri", &len) != nullptr) {
    enum albumart_uri check =
        albumart_song_uri(query, job->uri, sizeof job->uri);
    if (check != ALBUMART_URI_OK) return check == ALBUMART_URI_BAD ? 400 : 404;
  } else {
    status = read_tag_param(query, "artist", job->artist);
    if (status == 0) status = read_tag_param(query, "album", job->album);
    if (status != 0) return status;
  }
  return read_size_param(query, &job->size);
}

// Runs on the loop with what a worker found.
static void answer_on_loop(void *data) {
  auto *a = (struct picture_answer *)data;
  struct mg_connection *conn = mg_find_connection(a->server, a->id);
  if (conn != nullptr) {
    if (a->status == 200)
      send_picture(conn, a->body, a->type, a->etag);
    else
      send_status(conn, a->status);
    mg_answer_done(conn);
  }
  mg_buffer_unref(a->body);
  free(a);
}

int albumart_start(struct mg_server *server) {
  return picture_worker_start(server, mpd.host, mpd.port, answer_on_loop);
}

void albumart_stop(void) { picture_worker_stop(); }

int albumart_request(struct mg_connection *conn) {
  struct picture_job job;
  int status = read_job(conn->query_string, &job);
  if (status != 0) return send_status(conn, status);
  job.id = mg_connection_id(conn);
  if (!picture_worker_submit(&job)) return send_status(conn, 503);
  mg_defer_answer(conn); // the worker's answer comes back to the loop
  return 1;
}
