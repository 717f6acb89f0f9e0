// STUB: replaced by the hook endpoint.
#include "hook_endpoint.h"
int hook_endpoint(struct mg_connection *) { return 1; }
