#include "front_door.h"

#include <stdlib.h>
#include <string.h>

#include "albumart.h"
#include "commands.h"
#include "embedded_files.h"
#include "hook_endpoint.h"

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
    return hook_endpoint(conn);
  if (strcmp(conn->uri, "/albumart") == 0)
    return albumart_request(conn); // shadows a document-root file of that name
  return 0; // the web layer serves it from the document root
}

int mpd_close_handler(struct mg_connection *conn) {
  free(conn->connection_param);
  conn->connection_param = nullptr;
  return 0;
}
