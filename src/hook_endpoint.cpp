// Plain HTTP requests /<c>/<path>?<query> answered by the appliance's event
// script: what it prints, without its line feeds, is the JSON body. The
// page reads the plug-in list and plug-in settings this way.
#include "hook_endpoint.h"

#include "child_process.h"
#include "paths.h"
#include "web/web.h"

// At most 4095 bytes of output reach the reply.
#define HOOK_REPLY_SIZE 4096

int hook_endpoint(struct mg_connection *conn) {
  static char reply[HOOK_REPLY_SIZE];
  // The request's own texts go to the script as separate arguments, so no
  // character in the path or query can do more than be read by it.
  char selector[2] = {conn->uri[1], '\0'};
  const char *argv[] = {path_event_script(), selector, conn->uri + 2,
                        conn->query_string != nullptr ? conn->query_string : "",
                        nullptr};
  struct child_output out = {reply, HOOK_REPLY_SIZE, 0, '\n'};
  // A script that cannot be started leaves nothing collected: an empty body.
  child_run(argv, false, &out);
  mg_send_header(conn, "Content-Type", "application/json");
  mg_send_data(conn, reply, out.len);
  return 1;
}
