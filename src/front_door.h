// The web layer's event handler and the answers from the embedded bundle.
#pragma once

#include "web/web.h"

int web_event_handler(struct mg_connection *conn, enum mg_event ev);
int callback_http(struct mg_connection *conn);
int mpd_close_handler(struct mg_connection *conn);
