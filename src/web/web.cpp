// STUB: replaced by the web layer.
#include "web/web.h"
// Inert forms of the server calls: creation yields no server, no handler is ever run and nothing
// is sent.
struct mg_server *mg_create_server(void *, mg_handler_t) { return nullptr; }
void mg_destroy_server(struct mg_server **s) { *s = nullptr; }
// nullptr is the success result, so any option name or value appears accepted.
const char *mg_set_option(struct mg_server *, const char *, const char *) { return nullptr; }
// Returns without waiting, whatever the timeout, so the caller's loop gets no pacing from it.
time_t mg_poll_server(struct mg_server *, int) { return time(nullptr); }
struct mg_connection *mg_next(struct mg_server *, struct mg_connection *) { return nullptr; }
const char *mg_get_header(const struct mg_connection *, const char *) { return nullptr; }
void mg_send_header(struct mg_connection *, const char *, const char *) {}
size_t mg_send_data(struct mg_connection *, const void *, int) { return 0; }
size_t mg_websocket_write(struct mg_connection *, int, const char *, size_t) { return 0; }
