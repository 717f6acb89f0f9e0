// Plain HTTP requests of the form /<c>/<path> answered by the event script.
#pragma once

struct mg_connection;

// How long the script may run: the page waits for the answer, and so does
// every other page meanwhile.
#define HOOK_ENDPOINT_LIMIT_MS 3000

// Answers the request; always returns 1.
int hook_endpoint(struct mg_connection *conn);
