// Plain HTTP requests /<c>/<path>?<query> answered by the appliance's event
// script: what it prints, without its line feeds, is the JSON body. The
// page reads the plug-in list and plug-in settings this way.
#include "hook_endpoint.h"

#include <ctype.h>
#include <stdio.h>

#include "child_process.h"
#include "paths.h"
#include "web/web.h"

// At most 4095 bytes of output reach the reply.
#define HOOK_REPLY_SIZE 4096

// What the time-out line calls the run: the script and the request's one
// character, when that is a plain letter or digit (the rest of the request
// is the page's text and stays out of the log).
static const char *time_out_label(const char *selector) {
  static char label[4200];
  bool plain = isalnum((unsigned char)selector[0]) != 0;
  snprintf(label, sizeof label, "%s%s%s", path_event_script(), plain ? " " : "",
           plain ? selector : "");
  return label;
}

// One request in progress: its connection's id and the script's output.
struct hook_request {
  struct mg_server *server;
  mg_conn_id conn;
  char reply[HOOK_REPLY_SIZE];
  struct child_output out;
};

// A script that could not be started leaves nothing collected: an empty
// body; one that ran out of time leaves what it printed so far.
static void script_ended(void *data, int) {
  struct hook_request *r = static_cast<struct hook_request *>(data);
  struct mg_connection *conn = mg_find_connection(r->server, r->conn);
  if (conn != nullptr) {
    mg_send_header(conn, "Content-Type", "application/json");
    mg_send_data(conn, r->reply, r->out.len);
    mg_answer_done(conn);
  }
  delete r;
}

int hook_endpoint(struct mg_connection *conn) {
  // As many programs as may run at once are running: no script is started
  // for this request, and it is told to come back later.
  if (child_start_full()) {
    mg_send_status_page(conn, 503);
    return 1;
  }
  struct hook_request *r = new hook_request();
  r->server = mg_server_of(conn);
  r->out = child_output{r->reply, HOOK_REPLY_SIZE, 0, '\n'};
  // The request's own texts go to the script as separate arguments, so no
  // character in the path or query can do more than be read by it.
  char selector[2] = {conn->uri[1], '\0'};
  const char *argv[] = {path_event_script(), selector, conn->uri + 2,
                        conn->query_string != nullptr ? conn->query_string : "",
                        nullptr};
  r->conn = mg_defer_answer(conn);
  child_start(argv, false, &r->out, HOOK_ENDPOINT_LIMIT_MS,
              time_out_label(selector), script_ended, r);
  return 1;
}
