// The idle connection: libmpdclient's idle command on a connection of its
// own, whose socket the web layer watches inside its poll, so the single
// loop never waits on it. Each report of a change runs the push of the
// tick at once; then the connection idles again. MPD keeps the changes
// that happen meanwhile and reports them to the next idle command.
#include "mpd_idle.h"

#include <mpd/client.h>
#include <stdio.h>
#include <stdlib.h>

#include "state.h"
#include "web/web.h"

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
  mg_unwatch_fd(idle.server, mpd_connection_get_fd(idle.conn));
  mpd_connection_free(idle.conn);
  idle.conn = nullptr;
}

static void give_up(const char *why) {
  fprintf(stderr, "MPD idle connection: %s (pushing at the tick only)\n", why);
  mpd_idle_close();
}

static void on_readable(void *unused);

static bool wait_for_changes(void) {
  return mpd_send_idle_mask(idle.conn, WATCHED_CHANGES) &&
         mg_watch_fd(idle.server, mpd_connection_get_fd(idle.conn), on_readable,
                     nullptr) == 0;
}

static const char *failure_text(void) {
  if (mpd_connection_get_error(idle.conn) == MPD_ERROR_SUCCESS)
    return "cannot watch the connection";
  return mpd_connection_get_error_message(idle.conn);
}

// MPD has answered the idle command: something changed, or the
// connection has gone (MPD stopped, or the answer was not an idle one).
static void on_readable(void *unused) {
  (void)unused;
  enum mpd_idle changed = mpd_recv_idle(idle.conn, false);
  if (changed == 0 &&
      mpd_connection_get_error(idle.conn) != MPD_ERROR_SUCCESS) {
    give_up(failure_text());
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
  idle.conn = mpd_connection_new(mpd.host, (unsigned)mpd.port, 3000);
  if (idle.conn == nullptr) {
    give_up("Out of memory.");
    return;
  }
  if (mpd_connection_get_error(idle.conn) != MPD_ERROR_SUCCESS ||
      (mpd.password != nullptr && !mpd_run_password(idle.conn, mpd.password))) {
    give_up(mpd_connection_get_error_message(idle.conn));
    return;
  }
  mpd_connection_set_timeout(idle.conn, 10000);
  if (!wait_for_changes()) give_up(failure_text());
}
