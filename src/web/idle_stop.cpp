// The idle stop: when nothing but the listening socket is left, ask systemd
// to stop the service; its socket unit starts it again at the next visit.
#include <stdio.h>

#include "shell_programs.h"
#include "web/web_internal.h"

void apply_idle_stop(struct mg_server *server) {
  web_node *head = server->head;
  if (head == nullptr || head->next != nullptr || !head->is_listening)
    return;
  fputs("connection is nothing. stop kelp.\n", stderr);
  // A failed stop is retried by the next pass.
  shell_run("systemd-run systemctl stop kelp", SYSTEMD_RUN_LIMIT_MS);
}
