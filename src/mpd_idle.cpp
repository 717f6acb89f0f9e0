// The idle connection: libmpdclient's idle command on a connection of its
// own, waited on by the MPD thread between its pieces of work. Each report
// of a change runs the push of the tick at once; then the connection idles
// again. MPD keeps the changes that happen meanwhile and reports them to
// the next idle command.
#include "mpd_idle.h"

#include <mpd/client.h>
#include <stdio.h>
#include <stdlib.h>

#include "mpd_connect.h"
#include "mpd_link.h"
#include "mpd_thread.h"
#include "state.h"
#include "text_check.h"
#include "time_limits.h"

// The changes that the pages see in a push.
static const unsigned PUSHED_CHANGES = MPD_IDLE_PLAYER | MPD_IDLE_MIXER |
                                       MPD_IDLE_OPTIONS | MPD_IDLE_OUTPUT |
                                       MPD_IDLE_QUEUE;
// The changes of what a directory listing shows.
static const unsigned LIBRARY_CHANGES =
    MPD_IDLE_DATABASE | MPD_IDLE_STORED_PLAYLIST;
static const enum mpd_idle WATCHED_CHANGES =
    (enum mpd_idle)(PUSHED_CHANGES | LIBRARY_CHANGES);

static struct {
  struct mpd_connection *conn;
  struct mg_server *server;
  mpd_idle_change_fn on_change;
  unsigned long library_generation;
  bool waiting; // the idle command is out, its answer not yet read
} idle;

unsigned long mpd_idle_library_generation(void) {
  return idle.conn == nullptr ? 0 : idle.library_generation;
}

// KELP_NO_IDLE in the environment leaves the pages to the tick alone; the
// push benchmark compares the two with it.
static bool switched_off(void) {
  static int off = -1;
  if (off < 0) off = getenv("KELP_NO_IDLE") != nullptr;
  return off != 0;
}

void mpd_idle_close(void) {
  if (idle.conn == nullptr) return;
  mpd_connection_free(idle.conn);
  idle.conn = nullptr;
  idle.waiting = false;
}

static void give_up(const char *why) {
  fprintf(stderr, "MPD idle connection: %s (pushing at the tick only)\n",
          log_safe(why).c_str());
  mpd_idle_close();
}

static bool wait_for_changes(void) {
  idle.waiting = mpd_send_idle_mask(idle.conn, WATCHED_CHANGES);
  return idle.waiting;
}

static const char *failure_text(void) {
  if (mpd_connection_get_error(idle.conn) == MPD_ERROR_SUCCESS)
    return "cannot watch the connection";
  return mpd_connection_get_error_message(idle.conn);
}

int mpd_idle_waiting_fd(void) {
  return idle.conn != nullptr && idle.waiting ? mpd_connection_get_fd(idle.conn)
                                              : -1;
}

// MPD has answered the idle command: something changed, or the
// connection has gone (MPD stopped, or the answer was not an idle one).
// An answer that never ends (a peer that sends "changed:" lines without
// end) is cut at the deadline, and the link goes with it.
void mpd_idle_readable(void) {
  if (idle.conn == nullptr) return;
  idle.waiting = false;
  mpd_request_begin(idle.conn);
  enum mpd_idle changed = mpd_recv_idle(idle.conn, false);
  bool failed =
      changed == 0 && mpd_connection_get_error(idle.conn) != MPD_ERROR_SUCCESS;
  bool cut = mpd_request_end();
  if (failed || cut) {
    give_up(cut ? "request timed out" : failure_text());
    if (cut) mpd_link_fail(); // a peer that floods is no MPD to keep
    return;
  }
  if ((changed & LIBRARY_CHANGES) != 0) ++idle.library_generation;
  if ((changed & PUSHED_CHANGES) != 0) idle.on_change(idle.server);
  if (!wait_for_changes()) give_up(failure_text());
}

void mpd_idle_open(struct mg_server *server, mpd_idle_change_fn on_change) {
  if (server == nullptr || switched_off()) return;
  mpd_idle_close();
  idle.server = server;
  idle.on_change = on_change;
  // Whatever MPD held before this connect may have changed meanwhile.
  ++idle.library_generation;
  char error[256];
  idle.conn = mpd_connect_within(mpd.host, (unsigned)mpd.port,
                                 MPD_CONNECT_TIMEOUT_MS, error, sizeof error);
  if (idle.conn == nullptr) {
    give_up(error);
    return;
  }
  if (mpd_connection_get_error(idle.conn) != MPD_ERROR_SUCCESS) {
    give_up(mpd_connection_get_error_message(idle.conn));
    return;
  }
  mpd_connection_set_timeout(idle.conn, MPD_READ_TIMEOUT_MS);
  if (mpd.password != nullptr) {
    mpd_request_begin(idle.conn);
    bool ok = mpd_run_password(idle.conn, mpd.password);
    mpd_request_end();
    if (!ok) {
      give_up(mpd_connection_get_error_message(idle.conn));
      return;
    }
  }
  if (!wait_for_changes()) give_up(failure_text());
}
