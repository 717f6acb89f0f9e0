// The MPD link: one tick per wall-clock second connects, or reads MPD's
// status and pushes it to every page, or drops a failed connection so that
// the next tick connects again. Other units read the link's state; only
// this unit writes it, and it owns the password and every page's mark.
#include "mpd_link.h"

#include <mpd/async.h>
#include <mpd/client.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "json_emit.h"
#include "mpd_idle.h"
#include "mpd_messages.h"
#include "picture_worker.h"
#include "shell_programs.h"
#include "state.h"
#include "web/web.h"

static const char DISCONNECTED_MSG[] = "{\"type\":\"disconnected\"}";
static const char UPDATE_QUEUE_MSG[] = "{\"type\":\"update_queue\"}";

// What each page has already been sent; kept in its connection_param from
// the first push to it until its connection closes.
struct ClientMark {
  int seen_song_id;
  uint32_t seen_queue_version;
};

// Per-page messages get their own buffer: while a push loop runs, out_buf
// holds the broadcast text that the pages still to be visited must get.
static char page_buf[OUT_BUF_SIZE];

// A password from a page waits here until a connect has tried it. MPD
// accepting it makes it the link's password; MPD refusing it discards it,
// so that the link comes back with the password in force before.
static char *trial_password;

static void drop_link(void) {
  mpd_idle_close();
  if (mpd.conn != nullptr) mpd_connection_free(mpd.conn);
  mpd.conn = nullptr;
  mpd.link_state = LINK_CONNECT;
}

static void drop_failed_link(void) {
  fputs("MPD connection failed.\n", stderr);
  drop_link();
}

// The broadcast of out_buf (or the link's state) to every connection.
static void push_to_all(struct mg_server *server) {
  if (server == nullptr) return;
  for (struct mg_connection *c = mg_next(server, nullptr); c != nullptr;
       c = mg_next(server, c)) {
    c->callback_param = nullptr;
    push_to_client(c);
  }
}

// Every page gets one "error" message carrying MPD's text. The text
// belongs to the failed connection, so it is not left behind on the pages.
static void push_error_to_all(struct mg_server *server, const char *text) {
  if (server == nullptr) return;
  for (struct mg_connection *c = mg_next(server, nullptr); c != nullptr;
       c = mg_next(server, c)) {
    c->callback_param = (void *)text;
    push_to_client(c);
    c->callback_param = nullptr;
  }
}

static void connection_failed(struct mg_server *server) {
  const char *text = mpd_connection_get_error_message(mpd.conn);
  fprintf(stderr, "MPD connection: %s\n", text);
  push_error_to_all(server, text);
  mpd.link_state = LINK_FAILED;
}

// Wiped before it is freed, so no copy lingers in freed memory.
static void forget_password(char **password) {
  if (*password == nullptr) return;
  explicit_bzero(*password, strlen(*password));
  free(*password);
  *password = nullptr;
}

void mpd_link_set_password(const char *password) {
  forget_password(&trial_password);
  trial_password = strdup(password);
  mpd.link_state = LINK_RECONNECT;
}

// Sends the password to try, or the one in force. A page's password that
// MPD refuses is dropped together with the connection at once, so that the
// next tick connects again with the one in force before.
static bool send_password(struct mg_server *server) {
  const char *password =
      trial_password != nullptr ? trial_password : mpd.password;
  if (password == nullptr || mpd_run_password(mpd.conn, password)) {
    if (trial_password != nullptr) {
      forget_password(&mpd.password);
      mpd.password = trial_password;
      trial_password = nullptr;
      picture_worker_set_password(mpd.password);
    }
    return true;
  }
  bool refused = trial_password != nullptr &&
                 mpd_connection_get_error(mpd.conn) == MPD_ERROR_SERVER;
  connection_failed(server);
  if (refused) {
    forget_password(&trial_password);
    drop_failed_link();
  }
  return false;
}

// An MPD without the command keeps its default; the link stays usable
// either way.
static void raise_binary_limit(void) {
  if (!mpd_run_binarylimit(mpd.conn, MPD_BINARY_CHUNK_LIMIT))
    mpd_connection_clear_error(mpd.conn);
}

static void link_connect(struct mg_server *server) {
  printf("MPD Connecting to %s:%d\n", mpd.host, mpd.port);
  mpd.conn = mpd_connection_new(mpd.host, (unsigned)mpd.port, 3000);
  if (mpd.conn == nullptr) {
    fputs("Out of memory.", stderr);
    mpd.link_state = LINK_FAILED;
    return;
  }
  if (mpd_connection_get_error(mpd.conn) != MPD_ERROR_SUCCESS) {
    connection_failed(server);
    return;
  }
  if (!send_password(server)) return;
  fputs("MPD connected.\n", stderr);
  mpd_connection_set_timeout(mpd.conn, 10000);
  raise_binary_limit();
  mpd.link_state = LINK_ONLINE;

  mpd.out_len = mpd_put_outputs(mpd.out_buf, 1);
  push_to_all(server);
  mpd_idle_open(server, mpd_push_now);
}

// Builds the "state" broadcast into out_buf. A status that cannot be read
// fails the link. The appliance reacts to "stopped" for as long as it
// lasts, so the tick runs the stop hook at each stopped status it reads.
static void build_state(bool run_stop_hook) {
  bool stopped = false;
  mpd.out_len = mpd_put_state(mpd.out_buf, &mpd.last_song_id,
                              &mpd.last_queue_version, &stopped);
  if (mpd.out_len == 0)
    mpd_link_fail();
  else if (run_stop_hook && stopped)
    run_event_hook("stop");
}

// A failed status read still goes through the outputs broadcast: both
// loops then tell every page "disconnected".
static void link_publish(struct mg_server *server, bool run_stop_hook) {
  build_state(run_stop_hook);
  push_to_all(server);
  mpd.out_len = mpd_put_outputs(mpd.out_buf, 0);
  push_to_all(server);
}

// The stop hook keeps its once-a-second rate: it runs at the tick only.
void mpd_push_now(struct mg_server *server) {
  if (mpd.link_state == LINK_ONLINE) link_publish(server, false);
}

void mpd_push_state_to(struct mg_connection *conn) {
  if (mpd.link_state != LINK_ONLINE) return;
  build_state(false);
  conn->callback_param = nullptr;
  push_to_client(conn);
}

void mpd_poll(struct mg_server *server) {
  switch (mpd.link_state) {
  case LINK_CONNECT: link_connect(server); break;
  case LINK_ONLINE: link_publish(server, true); break;
  case LINK_FAILED: drop_failed_link(); break;
  default: // LINK_RECONNECT, LINK_CLOSE
    drop_link();
    break;
  }
}

void mpd_disconnect(void) {
  mpd.link_state = LINK_CLOSE;
  mpd_poll(nullptr);
}

void push_to_client(struct mg_connection *conn) {
  if (!conn->is_websocket) return;

  if (conn->callback_param != nullptr) {
    int len = json_error_message(mpd.out_buf, OUT_BUF_SIZE, ERROR_FORM_LINK,
                                 (const char *)conn->callback_param);
    mg_websocket_write(conn, WEBSOCKET_OPCODE_TEXT, mpd.out_buf, (size_t)len);
    return;
  }

  // Without a mark (no memory) the page still gets the broadcast; its song
  // and queue checks wait for a later push.
  struct ClientMark *mark = (struct ClientMark *)conn->connection_param;
  if (mark == nullptr) {
    mark = (struct ClientMark *)calloc(1, sizeof *mark);
    conn->connection_param = mark;
  }

  if (mpd.link_state != LINK_ONLINE) {
    mg_websocket_write(conn, WEBSOCKET_OPCODE_TEXT, DISCONNECTED_MSG,
                       sizeof DISCONNECTED_MSG - 1);
    return;
  }

  mg_websocket_write(conn, WEBSOCKET_OPCODE_TEXT, mpd.out_buf,
                     (size_t)(mpd.out_len > 0 ? mpd.out_len : 0));
  if (mark == nullptr) return;

  if (mark->seen_song_id != mpd.last_song_id) {
    int len = mpd_put_current_song(page_buf);
    mg_websocket_write(conn, WEBSOCKET_OPCODE_TEXT, page_buf, (size_t)len);
    mark->seen_song_id = mpd.last_song_id;
  }
  if (mark->seen_queue_version != mpd.last_queue_version) {
    mg_websocket_write(conn, WEBSOCKET_OPCODE_TEXT, UPDATE_QUEUE_MSG,
                       sizeof UPDATE_QUEUE_MSG - 1);
    mark->seen_queue_version = mpd.last_queue_version;
  }
}

// A request too long for libmpdclient's output buffer leaves its error on
// the connection's lower layer too, where clearing does not reach: every
// later request fails with it. Such a connection is as good as lost.
bool mpd_link_clear_error(void) {
  bool usable = mpd_connection_clear_error(mpd.conn) &&
                mpd_async_get_error(mpd_connection_get_async(mpd.conn)) ==
                    MPD_ERROR_SUCCESS;
  if (!usable) mpd_link_fail();
  return usable;
}

void mpd_link_fail(void) { mpd.link_state = LINK_FAILED; }

void mpd_link_page_closed(struct mg_connection *conn) {
  free(conn->connection_param);
  conn->connection_param = nullptr;
}
