// The MPD link: one tick per wall-clock second connects, or reads MPD's
// status and pushes it to every page, or drops a failed connection so that
// the next tick connects again. The ticks run on the MPD thread; each one
// gathers what the pages get into a push (rounds of messages, in order)
// that the loop then hands to every page with that page's mark.
#include "mpd_link.h"

#include <mpd/async.h>
#include <mpd/client.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <utility>
#include <vector>

#include "json_emit.h"
#include "mpd_connect.h"
#include "mpd_idle.h"
#include "mpd_messages.h"
#include "mpd_thread.h"
#include "picture_worker.h"
#include "state.h"
#include "text_check.h"
#include "web/web.h"

static const char DISCONNECTED_MSG[] = "{\"type\":\"disconnected\"}";
static const char UPDATE_QUEUE_MSG[] = "{\"type\":\"update_queue\"}";

// What each page has already been sent; kept in its connection_param from
// the first push to it until its connection closes. Loop only.
struct ClientMark {
  int seen_song_id;
  uint32_t seen_queue_version;
};

// One reference to a shared buffer: a message built once and written to
// every page by reference (the count is atomic, so the MPD thread that
// builds it and the loop that sends it may each hold one).
class shared_text {
public:
  shared_text() = default;
  shared_text(const char *text, size_t len) : buf_(mg_buffer_new(text, len)) {}
  shared_text(const shared_text &other) : buf_(mg_buffer_ref(other.buf_)) {}
  shared_text(shared_text &&other) noexcept : buf_(other.buf_) {
    other.buf_ = nullptr;
  }
  shared_text &operator=(shared_text other) noexcept {
    std::swap(buf_, other.buf_);
    return *this;
  }
  ~shared_text() { mg_buffer_unref(buf_); }
  mg_buffer *get() const { return buf_; }
  explicit operator bool() const { return buf_ != nullptr; }

private:
  mg_buffer *buf_ = nullptr;
};

// One pass over the pages: either the connection "error" message, or the
// broadcast text of that moment with the song and queue notices that a
// page's mark calls for ("disconnected" in its place while the link was
// not online). Each text exists once, whatever the number of pages.
struct push_round {
  bool is_error;
  bool online;
  shared_text text;
  int song_id;
  uint32_t queue_version;
  shared_text song_change;
};

struct link_push {
  struct mg_server *server;
  mg_conn_id target; // 0: every page
  std::vector<push_round> rounds;
};

// The push being gathered by the work in progress on the MPD thread.
static struct link_push *gathering;

// The "song_change" text for the current song, built once for every page
// that needs it, and again only when the song or the queue changes.
static struct {
  shared_text text;
  int song_id;
  uint32_t queue_version;
} song_change;

static void (*ask_stop_hook)(struct mg_server *server);

// A password from a page waits here until a connect has tried it. MPD
// accepting it makes it the link's password; MPD refusing it discards it,
// so that the link comes back with the password in force before.
static char *trial_password;

void mpd_link_on_stopped(void (*ask)(struct mg_server *server)) {
  ask_stop_hook = ask;
}

static void drop_link(void) {
  mpd_idle_close();
  if (mpd.conn != nullptr) mpd_connection_free(mpd.conn);
  mpd.conn = nullptr;
  mpd.link_state = LINK_CONNECT;
  song_change.text = shared_text(); // ids of another MPD run: other songs
}

static void drop_failed_link(void) {
  fputs("MPD connection failed.\n", stderr);
  drop_link();
}

static struct link_push *push_in_progress(void) {
  if (gathering == nullptr) gathering = new link_push{nullptr, 0, {}};
  return gathering;
}

static shared_text current_song_text(void) {
  if (!song_change.text || song_change.song_id != mpd.last_song_id ||
      song_change.queue_version != mpd.last_queue_version) {
    static char buf[OUT_BUF_SIZE];
    mpd_request_begin(mpd.conn);
    int len = mpd_put_current_song(buf);
    mpd_request_end();
    song_change.text = shared_text(buf, (size_t)len);
    song_change.song_id = mpd.last_song_id;
    song_change.queue_version = mpd.last_queue_version;
  }
  return song_change.text;
}

// The broadcast of out_buf (or the link's state) to every page.
static void push_to_all(void) {
  push_round r;
  r.is_error = false;
  r.online = mpd.link_state == LINK_ONLINE;
  r.song_id = mpd.last_song_id;
  r.queue_version = mpd.last_queue_version;
  if (r.online) {
    r.text =
        shared_text(mpd.out_buf, (size_t)(mpd.out_len > 0 ? mpd.out_len : 0));
    r.song_change = current_song_text();
  }
  push_in_progress()->rounds.push_back(std::move(r));
}

// Every page gets one "error" message carrying MPD's text.
static void push_error_to_all(const char *text) {
  static char buf[OUT_BUF_SIZE];
  int len = json_error_message(buf, OUT_BUF_SIZE, ERROR_FORM_LINK, text);
  push_round r{true, false, shared_text(buf, (size_t)len), 0, 0, {}};
  push_in_progress()->rounds.push_back(std::move(r));
}

// Hands what the tick gathered to the loop.
static void post_push(struct mg_server *server) {
  struct link_push *push = gathering;
  gathering = nullptr;
  if (push == nullptr) return;
  push->server = server;
  if (server == nullptr || push->rounds.empty())
    mpd_free_push(push);
  else
    mg_post(server, mpd_deliver_push, push);
}

static void link_failed(const char *text) {
  fprintf(stderr, "MPD connection: %s\n", log_safe(text).c_str());
  push_error_to_all(text);
  mpd.link_state = LINK_FAILED;
}

static void connection_failed(void) {
  link_failed(mpd_connection_get_error_message(mpd.conn));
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
static bool send_password(void) {
  const char *password =
      trial_password != nullptr ? trial_password : mpd.password;
  if (password == nullptr) return true;
  mpd_request_begin(mpd.conn);
  bool accepted = mpd_run_password(mpd.conn, password);
  mpd_request_end();
  if (accepted) {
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
  connection_failed();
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
  if (mpd_thread_stopping()) return;
  printf("MPD Connecting to %s:%d\n", mpd.host, mpd.port);
  char error[256];
  mpd.conn = mpd_connect_within(mpd.host, (unsigned)mpd.port,
                                MPD_CONNECT_TIMEOUT_MS, error, sizeof error);
  if (mpd.conn == nullptr && strcmp(error, MPD_CONNECT_OUT_OF_MEMORY) == 0) {
    fputs(error, stderr);
    mpd.link_state = LINK_FAILED;
    return;
  }
  if (mpd.conn == nullptr) {
    link_failed(error);
    return;
  }
  if (mpd_connection_get_error(mpd.conn) != MPD_ERROR_SUCCESS) {
    connection_failed();
    return;
  }
  if (!send_password()) return;
  fputs("MPD connected.\n", stderr);
  mpd_connection_set_timeout(mpd.conn, MPD_READ_TIMEOUT_MS);
  mpd_request_begin(mpd.conn);
  raise_binary_limit();
  mpd.link_state = LINK_ONLINE;
  mpd.out_len = mpd_put_outputs(mpd.out_buf, 1);
  if (mpd_request_end()) mpd_link_fail();
  push_to_all();
  if (mpd.link_state == LINK_ONLINE) mpd_idle_open(server, mpd_push_now);
}

// Builds the "state" broadcast into out_buf. A status that cannot be read
// fails the link. The appliance reacts to "stopped" for as long as it
// lasts, so the tick asks for the stop hook at each stopped status it reads.
static void build_state(struct mg_server *server, bool run_stop_hook) {
  bool stopped = false;
  mpd_request_begin(mpd.conn);
  mpd.out_len = mpd_put_state(mpd.out_buf, &mpd.last_song_id,
                              &mpd.last_queue_version, &stopped);
  mpd_request_end();
  if (mpd.out_len == 0)
    mpd_link_fail();
  else if (run_stop_hook && stopped && ask_stop_hook != nullptr)
    ask_stop_hook(server);
}

// A failed status read still goes through the outputs broadcast: both
// rounds then tell every page "disconnected".
static void link_publish(struct mg_server *server, bool run_stop_hook) {
  build_state(server, run_stop_hook);
  push_to_all();
  mpd_request_begin(mpd.conn);
  mpd.out_len = mpd_put_outputs(mpd.out_buf, 0);
  if (mpd_request_end()) mpd_link_fail();
  push_to_all();
}

// The stop hook keeps its once-a-second rate: it runs at the tick only.
void mpd_push_now(struct mg_server *server) {
  if (mpd.link_state != LINK_ONLINE) return;
  link_publish(server, false);
  post_push(server);
}

struct link_push *mpd_outputs_push_for(unsigned long long page) {
  struct link_push *kept = gathering;
  gathering = nullptr;
  mpd.out_len = mpd_put_outputs(mpd.out_buf, 1);
  push_to_all();
  if (mpd.link_state == LINK_ONLINE) {
    build_state(nullptr, false);
    push_to_all();
  }
  struct link_push *push = gathering;
  push->target = page;
  gathering = kept;
  return push;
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
  post_push(server);
}

void mpd_disconnect(void) {
  mpd.link_state = LINK_CLOSE;
  mpd_poll(nullptr);
  forget_password(&trial_password);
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

// --- the loop's side
// -----------------------------------------------------------

// A message that failed to be built (no memory) is left out.
static void write_text(struct mg_connection *conn, const shared_text &text) {
  if (text) mg_websocket_write_buffer(conn, WEBSOCKET_OPCODE_TEXT, text.get());
}

// The fixed notices, made once on the loop and kept for the process's life.
static const shared_text &disconnected_text(void) {
  static const shared_text text(DISCONNECTED_MSG, sizeof DISCONNECTED_MSG - 1);
  return text;
}

static const shared_text &update_queue_text(void) {
  static const shared_text text(UPDATE_QUEUE_MSG, sizeof UPDATE_QUEUE_MSG - 1);
  return text;
}

static void push_to_client(struct mg_connection *conn, const push_round &r) {
  if (!conn->is_websocket) return;
  if (r.is_error) {
    write_text(conn, r.text);
    return;
  }
  // Without a mark (no memory) the page still gets the broadcast; its song
  // and queue checks wait for a later push.
  struct ClientMark *mark = (struct ClientMark *)conn->connection_param;
  if (mark == nullptr) {
    mark = (struct ClientMark *)calloc(1, sizeof *mark);
    conn->connection_param = mark;
  }
  if (!r.online) {
    write_text(conn, disconnected_text());
    return;
  }
  write_text(conn, r.text);
  if (mark == nullptr) return;
  if (mark->seen_song_id != r.song_id) {
    write_text(conn, r.song_change);
    mark->seen_song_id = r.song_id;
  }
  if (mark->seen_queue_version != r.queue_version) {
    write_text(conn, update_queue_text());
    mark->seen_queue_version = r.queue_version;
  }
}

void mpd_free_push(struct link_push *push) { delete push; }

void mpd_deliver_push_to(struct mg_server *server, struct link_push *push) {
  for (const push_round &r : push->rounds) {
    if (push->target != 0) {
      struct mg_connection *c = mg_find_connection(server, push->target);
      if (c != nullptr) push_to_client(c, r);
      continue;
    }
    for (struct mg_connection *c = mg_next(server, nullptr); c != nullptr;
         c = mg_next(server, c))
      push_to_client(c, r);
  }
  delete push;
}

void mpd_deliver_push(void *data) {
  struct link_push *push = static_cast<struct link_push *>(data);
  mpd_deliver_push_to(push->server, push);
}

void mpd_link_page_closed(struct mg_connection *conn) {
  free(conn->connection_param);
  conn->connection_param = nullptr;
}
