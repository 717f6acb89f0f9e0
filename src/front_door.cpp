#include "front_door.h"

#include <stdlib.h>
#include <string.h>

#include "albumart.h"
#include "commands.h"
#include "embedded_files.h"
#include "hook_endpoint.h"
#include "host_check.h"

// The WebSocket and the hook endpoint drive the appliance, so only pages
// that it served itself may use them: a request under a foreign host name
// or sent by another site gets 403 and a text saying why.
static int refuse_foreign_request(struct mg_connection *conn) {
  char body[640];
  int len = request_refusal(mg_get_header(conn, "Host"),
                            mg_get_header(conn, "Sec-Fetch-Site"), body,
                            sizeof(body));
  if (len == 0)
    return 0;
  mg_send_status(conn, 403);
  mg_send_header(conn, "Content-Type", "text/plain");
  mg_send_data(conn, body, len);
  return 1;
}

int web_event_handler(struct mg_connection *conn, enum mg_event ev) {
  switch (ev) {
  case MG_REQUEST:
    if (!conn->is_websocket)
      return callback_http(conn);
    // The web layer keeps a NUL behind every payload, so the dispatcher can
    // read it as text. Empty frames carry no command.
    if (conn->content_len == 0)
      return 1;
    return callback_mpd(conn);
  case MG_CLOSE:
    mpd_close_handler(conn);
    return 1;
  case MG_AUTH:
    return 1;
  case MG_WS_HANDSHAKE:
    return refuse_foreign_request(conn);
  default:
    return 0;
  }
}

// Paths with exactly one character between the first two slashes, such as
// /p/attach, belong to the appliance's event script.
static bool is_hook_path(const char *uri) {
  return uri[0] == '/' && uri[1] != '\0' && uri[2] == '/';
}

int callback_http(struct mg_connection *conn) {
  const char *path = strcmp(conn->uri, "/") == 0 ? "/index.html" : conn->uri;
  const struct embedded_file *file = find_embedded_file(path);
  if (file != nullptr) {
    mg_send_header(conn, "Content-Type", file->mimetype);
    mg_send_data(conn, file->data, (int)file->data_len);
    return 1;
  }
  if (is_hook_path(conn->uri))
    return refuse_foreign_request(conn) ? 1 : hook_endpoint(conn);
  if (strcmp(conn->uri, "/albumart") == 0)
    return albumart_request(conn); // shadows a document-root file of that name
  return 0; // the web layer serves it from the document root
}

int mpd_close_handler(struct mg_connection *conn) {
  free(conn->connection_param);
  conn->connection_param = nullptr;
  return 0;
}
