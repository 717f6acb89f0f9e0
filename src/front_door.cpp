// The front door: the web layer's one event handler. Plain requests get
// the embedded bundle, the hook endpoint (behind the request gate) or the
// cover pictures; WebSocket frames go to the command dispatcher, and the
// upgrade itself passes the request gate.
#include "front_door.h"

#include <string.h>

#include "albumart.h"
#include "commands.h"
#include "embedded_files.h"
#include "hook_endpoint.h"
#include "host_check.h"
#include "http_cache.h"
#include "mpd_link.h"

// The WebSocket and the hook endpoint drive the appliance, so only pages
// that it served itself may use them: a request under a foreign host name
// or sent by another site (as Sec-Fetch-Site or Origin says) gets 403 and
// a text saying why.
static int refuse_foreign_request(struct mg_connection *conn) {
  char body[640];
  int len = request_refusal(
      mg_get_header(conn, "Host"), mg_get_header(conn, "Sec-Fetch-Site"),
      mg_origin_allowed(conn) ? nullptr : mg_get_header(conn, "Origin"), body,
      sizeof(body));
  if (len == 0) return 0;
  mg_send_status(conn, 403);
  mg_send_header(conn, "Content-Type", "text/plain");
  mg_send_data(conn, body, len);
  return 1;
}

int web_event_handler(struct mg_connection *conn, enum mg_event ev) {
  switch (ev) {
  case MG_REQUEST:
    if (!conn->is_websocket) return callback_http(conn);
    // The web layer keeps a NUL behind every payload, so the dispatcher can
    // read it as text. Empty frames carry no command.
    if (conn->content_len == 0) return 1;
    return callback_mpd(conn);
  case MG_CLOSE: mpd_close_handler(conn); return 1;
  case MG_AUTH: return 1;
  case MG_WS_HANDSHAKE: return refuse_foreign_request(conn);
  default: return 0;
  }
}

// Paths with exactly one character between the first two slashes, such as
// /p/attach, belong to the appliance's event script.
static bool is_hook_path(const char *uri) {
  return uri[0] == '/' && uri[1] != '\0' && uri[2] == '/';
}

static bool is_get_or_head(const struct mg_connection *conn) {
  return strcmp(conn->request_method, "GET") == 0 ||
         strcmp(conn->request_method, "HEAD") == 0;
}

// For a browser that asks for compression or revalidation: the gzip copy
// when it accepts one, a tag for the copy chosen, and 304 Not Modified
// when it holds that copy already (the 304 repeats the tag, Vary and
// Cache-Control of the 200 it stands for). Any other method than GET and
// HEAD with a matching tag gets 412, as HTTP wants. Sized, not chunked:
// the length is known, and a 304 must carry no body.
static void send_cacheable_asset(struct mg_connection *conn,
                                 const struct embedded_file *file,
                                 const char *accept_encoding,
                                 const char *if_none_match) {
  const struct embedded_extra *extra = embedded_extra_of(file);
  bool gzip = extra->gzip_data != nullptr && accept_encoding != nullptr &&
              accepts_gzip(accept_encoding);
  const char *etag = gzip ? extra->gzip_etag : extra->etag;
  bool unchanged =
      if_none_match != nullptr && if_none_match_matches(if_none_match, etag);
  if (unchanged && !is_get_or_head(conn)) {
    mg_send_status(conn, 412);
    mg_send_body(conn, nullptr, 0);
    return;
  }
  if (unchanged) {
    mg_send_status(conn, 304);
  } else {
    mg_send_header(conn, "Content-Type", file->mimetype);
    if (gzip) mg_send_header(conn, "Content-Encoding", "gzip");
  }
  if (extra->gzip_data != nullptr)
    mg_send_header(conn, "Vary", "Accept-Encoding");
  mg_send_header(conn, "ETag", etag);
  mg_send_header(conn, "Cache-Control", "no-cache");
  if (gzip)
    mg_send_body(conn, extra->gzip_data, extra->gzip_len);
  else
    mg_send_body(conn, file->data, file->data_len);
}

static void send_asset(struct mg_connection *conn,
                       const struct embedded_file *file) {
  const char *accept_encoding = mg_get_header(conn, "Accept-Encoding");
  const char *if_none_match = mg_get_header(conn, "If-None-Match");
  if (accept_encoding != nullptr || if_none_match != nullptr) {
    send_cacheable_asset(conn, file, accept_encoding, if_none_match);
    return;
  }
  mg_send_header(conn, "Content-Type", file->mimetype);
  mg_send_data(conn, file->data, (int)file->data_len);
}

int callback_http(struct mg_connection *conn) {
  const char *path = strcmp(conn->uri, "/") == 0 ? "/index.html" : conn->uri;
  const struct embedded_file *file = find_embedded_file(path);
  if (file != nullptr) {
    send_asset(conn, file);
    return 1;
  }
  if (is_hook_path(conn->uri))
    return refuse_foreign_request(conn) ? 1 : hook_endpoint(conn);
  if (strcmp(conn->uri, "/albumart") == 0)
    return albumart_request(conn); // shadows a document-root file of that name
  return 0; // the web layer serves it from the document root
}

int mpd_close_handler(struct mg_connection *conn) {
  mpd_link_page_closed(conn);
  if (conn->is_websocket) commands_page_closed(conn);
  return 0;
}
