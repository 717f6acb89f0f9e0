// Plain HTTP requests of the form /<c>/<path> answered by the event script.
#pragma once

struct mg_connection;

#include "time_limits.h"

// Starts the script and answers the request once it has ended (a deferred
// answer: the loop goes on meanwhile); always returns 1.
int hook_endpoint(struct mg_connection *conn);
