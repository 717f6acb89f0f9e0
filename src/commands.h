// The dispatcher of the pages' WebSocket commands.
#pragma once

#include "command_table.h"

struct mg_connection;

// Runs the command text in conn->content for the asking page. Returns 1:
// the WebSocket stays open.
int callback_mpd(struct mg_connection *conn);
