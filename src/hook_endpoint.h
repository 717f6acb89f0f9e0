// Plain HTTP requests of the form /<c>/<path> answered by the event script.
#pragma once

struct mg_connection;

// Answers the request; always returns 1.
int hook_endpoint(struct mg_connection *conn);
