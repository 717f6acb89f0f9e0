// The idle stop: when nothing but the listening socket has been left for the
// grace period, stop accepting and let the program ask systemd to stop the
// service; the connections that arrive meanwhile wait in the socket's queue,
// and systemd's socket unit starts the service again for them.
#include "web/web_internal.h"

void mg_set_idle_stop(struct mg_server *server, int grace_ms,
                      void (*request_stop)(void *data, mg_idle_answer_fn answer,
                                           void *token),
                      void *data) {
  server->idle_request = request_stop;
  server->idle_data = data;
  server->idle_grace = std::chrono::milliseconds(grace_ms < 0 ? 0 : grace_ms);
  server->lone_since.reset();
}

static bool only_the_listener(const struct mg_server *server) {
  const web_node *head = server->head;
  return head != nullptr && head->next == nullptr && head->is_listening;
}

// Runs what became ready before accepting stopped: an accept that had
// completed already adds its connection here, and then the list is no
// longer the listener alone.
static void finish_ready_handlers(struct mg_server *server) {
  if (server->ioc.stopped()) server->ioc.restart();
  // poll_one answers 0 when it only ran the reactor, even if that queued
  // completions (an accept among them): only two 0s in a row mean that
  // nothing is left.
  int empty = 0;
  for (int i = 0; i < 10000 && empty < 2; i++)
    empty = server->ioc.poll_one() > 0 ? 0 : empty + 1;
}

// The request's end, on the loop (or inside the request itself).
static void idle_answer(void *token, int result) {
  struct mg_server *server = static_cast<struct mg_server *>(token);
  if (!server->idle_pending) return;
  server->idle_pending = false;
  server->idle_answered = !server->idle_requesting;
  if (result == 0) {
    server->stop_asked_at = web_clock::now();
  } else {
    // A failed request is made again after the grace period.
    server->lone_since = web_clock::now();
    resume_accepting(server);
  }
}

void apply_idle_stop(struct mg_server *server) {
  // Only a kelp that systemd started with its socket can be started again
  // by the next visit. Started by hand (or a service started without its
  // socket), the stop would end an installed service from outside, or end
  // this one for good; without systemd it would only fail on every pass.
  if (!server->took_passed_socket || server->idle_request == nullptr ||
      server->going_away || server->idle_pending)
    return;
  if (server->idle_answered) {
    server->idle_answered = false;
    return;
  }
  web_clock::time_point now = web_clock::now();
  if (server->stop_asked_at) {
    if (now - *server->stop_asked_at < WEB_STOP_WAIT) return;
    // No stop came: serve whoever waited, and start the idle test over.
    server->stop_asked_at.reset();
    server->lone_since.reset();
    resume_accepting(server);
    return;
  }
  if (!only_the_listener(server)) {
    server->lone_since.reset();
    return;
  }
  if (!server->lone_since) server->lone_since = now;
  if (now - *server->lone_since < server->idle_grace) return;

  pause_accepting(server);
  finish_ready_handlers(server);
  if (!only_the_listener(server)) {
    server->lone_since.reset();
    resume_accepting(server);
    return;
  }
  // Accepting stays paused until the answer: a stop may be under way.
  server->idle_pending = true;
  server->idle_requesting = true;
  server->idle_request(server->idle_data, idle_answer, server);
  server->idle_requesting = false;
}
