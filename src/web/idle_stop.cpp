// The idle stop: when nothing but the listening socket is left, ask systemd
// to stop the service; its socket unit starts it again at the next visit.
#include <stdio.h>

#include "shell_programs.h"
#include "web/web_internal.h"

void apply_idle_stop(struct mg_server *server) {
  // Only a kelp that systemd started with its socket can be started again
  // by the next visit. Started by hand (or a service started without its
  // socket), the stop would end an installed service from outside, or end
  // this one for good; without systemd it would only fail on every pass.
  if (!server->took_passed_socket || server->going_away) return;
  web_node *head = server->head;
  if (head == nullptr || head->next != nullptr || !head->is_listening) return;
  fputs("connection is nothing. stop kelp.\n", stderr);
  // A failed stop is retried by the next pass.
  shell_run("systemd-run systemctl stop kelp", SYSTEMD_RUN_LIMIT_MS);
}
