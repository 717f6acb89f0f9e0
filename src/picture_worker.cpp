// The picture workers. Each worker thread owns one MPD connection, made
// when its first request comes and made again after a failure; requests
// wait in one bounded queue. All state the threads share lives in one
// record on the heap, which every thread reaches through its own pointer.
// A stop cuts the connect or request in progress; a worker that still has
// not ended after a short wait (one the system has not scheduled, say) is
// left behind at exit instead of being waited for, keeps the record alive
// and frees it as it leaves, and a later start makes a record of its own. Only
// the picture cache, which outlives the records, has a lock outside them.
#include "picture_worker.h"

#include <mpd/client.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "monotonic_clock.h"
#include "mpd_connect.h"
#include "mpd_link.h"
#include "picture_cache.h"
#include "picture_fetch.h"
#include "thread_start.h"
#include "thumb_cache.h"
#include "thumbnail.h"
#include "web/web.h"

// How long an album's song, once found, stands for the album's cover.
static const long long ALBUM_SONG_MS = 5 * 60 * 1000;
// How long stopping waits for the workers before leaving them behind.
static const int STOP_WAIT_MS = 500;

enum { ALBUM_SONGS = 64 };

struct album_song {
  char artist[PICTURE_MAX_TAG + 1], album[PICTURE_MAX_TAG + 1];
  char uri[ALBUMART_MAX_URI + 1];
  char modified[32];
  long long stored_ms; // 0: a free slot
};

struct pool {
  std::mutex lock; // guards all below
  std::condition_variable wake, ended;
  std::deque<struct picture_job *> jobs;
  bool stopping = false;
  int alive = 0;
  bool abandoned = false; // stop gave up waiting: the last worker frees it
  std::thread threads[PICTURE_WORKERS];
  int fds[PICTURE_WORKERS] = {}; // each worker's MPD socket, -1: none
  // When each worker's request began (monotonic ms), 0 while it waits.
  long long started_ms[PICTURE_WORKERS] = {};
  std::thread watchdog;
  std::condition_variable watchdog_wake;
  struct mg_server *server = nullptr;
  void (*answer)(void *) = nullptr;
  char host[128] = "";
  int port = 0;
  char password[256] = "";
  struct album_song albums[ALBUM_SONGS] = {};
  int next_album = 0;
};

// The running workers' record. The password comes from the MPD thread, so
// taking the record and letting it go are guarded.
static std::mutex running_lock;
static struct pool *running;
// The picture cache is shared by every record's workers.
static std::mutex cache_lock;
// Worker threads not yet ended, of every record.
static std::atomic<int> workers_left;

// --- the connection
// -------------------------------------------------------------

static void set_fd(struct pool *p, int worker, int fd) {
  std::lock_guard<std::mutex> hold(p->lock);
  p->fds[worker] = fd;
}

static void drop_connection(struct pool *p, int worker,
                            struct mpd_connection **conn) {
  set_fd(p, worker, -1);
  if (*conn != nullptr) mpd_connection_free(*conn);
  *conn = nullptr;
}

// The socket of a connect in progress is the worker's, so that a stop cuts
// it as it cuts a request: a slow or silent MPD never holds up the stop.
struct connect_watch {
  struct pool *p;
  int worker;
};

// Called with the lock held. A socket made after the stop is cut at once.
static bool show_fd(struct pool *p, int worker, int fd) {
  p->fds[worker] = fd;
  if (!p->stopping) return true;
  shutdown(fd, SHUT_RDWR);
  return false;
}

static void connect_begin(void *data, int fd) {
  auto *w = static_cast<struct connect_watch *>(data);
  std::lock_guard<std::mutex> hold(w->p->lock);
  show_fd(w->p, w->worker, fd);
}

static bool connect_end(void *data) {
  auto *w = static_cast<struct connect_watch *>(data);
  std::lock_guard<std::mutex> hold(w->p->lock);
  w->p->fds[w->worker] = -1;
  return w->p->stopping;
}

static struct mpd_connection *connect_mpd(struct pool *p, int worker) {
  char password[sizeof p->password];
  {
    std::lock_guard<std::mutex> hold(p->lock);
    memcpy(password, p->password, sizeof password);
  }
  struct connect_watch watch = {p, worker};
  struct mpd_connect_guard guard = {connect_begin, connect_end, &watch};
  char error[256];
  struct mpd_connection *conn =
      mpd_connect_guarded(p->host, (unsigned)p->port, MPD_CONNECT_TIMEOUT_MS,
                          &guard, error, sizeof error);
  bool ok =
      conn != nullptr && mpd_connection_get_error(conn) == MPD_ERROR_SUCCESS;
  if (ok) {
    mpd_connection_set_timeout(conn, PICTURE_MPD_TIMEOUT_MS);
    // From here on a stop cuts the connection's requests, and a stop that
    // came meanwhile cuts them at once.
    std::lock_guard<std::mutex> hold(p->lock);
    ok = show_fd(p, worker, mpd_connection_get_fd(conn));
  }
  ok = ok && (password[0] == '\0' || mpd_run_password(conn, password));
  explicit_bzero(password, sizeof password);
  // Older servers lack the command; their chunks are small anyway.
  if (ok && !mpd_run_binarylimit(conn, MPD_BINARY_CHUNK_LIMIT))
    ok = picture_connection_usable(conn);
  if (!ok) {
    drop_connection(p, worker, &conn);
    return nullptr;
  }
  // A connect that ends after the stop goes no further: there is no
  // watchdog left to bound a request.
  std::lock_guard<std::mutex> hold(p->lock);
  if (p->stopping) {
    p->fds[worker] = -1;
    mpd_connection_free(conn);
    return nullptr;
  }
  return conn;
}

// --- finding the song
// -------------------------------------------------------------

enum lookup { FOUND, NOT_FOUND, LOST };

static enum lookup after_request(struct mpd_connection *conn, bool found) {
  if (mpd_connection_get_error(conn) == MPD_ERROR_SUCCESS &&
      mpd_response_finish(conn))
    return found ? FOUND : NOT_FOUND;
  return picture_connection_usable(conn) ? NOT_FOUND : LOST;
}

static void copy_song(struct mpd_song *song, char *uri, char *modified) {
  snprintf(uri, ALBUMART_MAX_URI + 1, "%s", mpd_song_get_uri(song));
  snprintf(modified, 32, "%lld", (long long)mpd_song_get_last_modified(song));
}

// The modification time of the song at `uri`, part of a thumbnail's key.
static enum lookup song_modified(struct mpd_connection *conn, const char *uri,
                                 char *modified) {
  if (!mpd_send_list_meta(conn, uri)) return after_request(conn, false);
  bool found = false;
  struct mpd_song *song;
  while ((song = mpd_recv_song(conn)) != nullptr) {
    if (!found) {
      snprintf(modified, 32, "%lld",
               (long long)mpd_song_get_last_modified(song));
      found = true;
    }
    mpd_song_free(song);
  }
  return after_request(conn, found);
}

// One song of the album, as the library lists it: under its album artist,
// else (songs that lack that tag) under its artist.
static enum lookup find_album_song(struct mpd_connection *conn,
                                   enum mpd_tag_type artist_tag,
                                   const struct picture_job *job, char *uri,
                                   char *modified) {
  if (!mpd_search_db_songs(conn, true) ||
      !mpd_search_add_tag_constraint(conn, MPD_OPERATOR_DEFAULT, artist_tag,
                                     job->artist) ||
      !mpd_search_add_tag_constraint(conn, MPD_OPERATOR_DEFAULT, MPD_TAG_ALBUM,
                                     job->album) ||
      !mpd_search_add_window(conn, 0, 1) || !mpd_search_commit(conn)) {
    mpd_search_cancel(conn);
    return after_request(conn, false);
  }
  bool found = false;
  struct mpd_song *song;
  while ((song = mpd_recv_song(conn)) != nullptr) {
    if (!found) copy_song(song, uri, modified);
    found = true;
    mpd_song_free(song);
  }
  return after_request(conn, found);
}

static struct album_song *
remembered_album(struct pool *p, const struct picture_job *job, long long now) {
  for (auto &a : p->albums)
    if (a.stored_ms != 0 && now - a.stored_ms < ALBUM_SONG_MS &&
        strcmp(a.artist, job->artist) == 0 && strcmp(a.album, job->album) == 0)
      return &a;
  return nullptr;
}

static enum lookup album_song(struct pool *p, struct mpd_connection *conn,
                              const struct picture_job *job, char *uri,
                              char *modified) {
  long long now = monotonic_ms();
  {
    std::lock_guard<std::mutex> hold(p->lock);
    struct album_song *known = remembered_album(p, job, now);
    if (known != nullptr) {
      memcpy(uri, known->uri, sizeof known->uri);
      memcpy(modified, known->modified, sizeof known->modified);
      return FOUND;
    }
  }
  enum lookup found =
      find_album_song(conn, MPD_TAG_ALBUM_ARTIST, job, uri, modified);
  if (found == NOT_FOUND)
    found = find_album_song(conn, MPD_TAG_ARTIST, job, uri, modified);
  if (found != FOUND) return found;
  std::lock_guard<std::mutex> hold(p->lock);
  struct album_song *slot = &p->albums[p->next_album];
  p->next_album = (p->next_album + 1) % ALBUM_SONGS;
  memcpy(slot->artist, job->artist, sizeof slot->artist);
  memcpy(slot->album, job->album, sizeof slot->album);
  memcpy(slot->uri, uri, sizeof slot->uri);
  memcpy(slot->modified, modified, sizeof slot->modified);
  slot->stored_ms = now;
  return FOUND;
}

// --- the picture
// ------------------------------------------------------------------

// The cached picture's buffer is shared, not copied: however many pages
// ask for it, its bytes are in memory once.
static void answer_with(struct picture_answer *a,
                        const struct cached_picture *cached) {
  a->body = mg_buffer_ref(cached->buffer);
  a->type = cached->type;
  snprintf(a->etag, sizeof a->etag, "%s", cached->etag);
  a->status = 200;
}

// The picture from the cache or from MPD, into the answer; 404 without one.
// *embedded tells whether it is the song file's own.
static enum lookup read_picture(struct mpd_connection *conn, const char *uri,
                                struct picture_answer *a, bool *embedded) {
  long long now = monotonic_ms();
  {
    std::lock_guard<std::mutex> hold(cache_lock);
    const struct cached_picture *cached = picture_cache_find(uri, now);
    if (cached != nullptr) {
      if (cached->data == nullptr) return NOT_FOUND;
      answer_with(a, cached);
      *embedded = cached->embedded;
      return FOUND;
    }
  }
  struct fetched_picture pic;
  enum picture_fetch_result result = picture_fetch(
      conn, uri, ALBUMART_MAX_PICTURE, MPD_BINARY_CHUNK_LIMIT, &pic);
  if (result == PICTURE_LINK_LOST) return LOST;
  size_t len = pic.data != nullptr ? pic.len : 0;
  const char *type =
      albumart_picture_type(pic.data, len, pic.type[0] ? pic.type : nullptr);
  std::lock_guard<std::mutex> hold(cache_lock);
  const struct cached_picture *stored =
      picture_cache_store(uri, pic.data, len, type, pic.embedded, now);
  if (stored == nullptr || stored->data == nullptr) return NOT_FOUND;
  answer_with(a, stored);
  *embedded = stored->embedded;
  return FOUND;
}

// A new thumbnail, kept in the stores once its answer is on its way, so
// that the disk (and its flush) never holds up the page.
struct new_thumbnail {
  char key[THUMB_CACHE_MAX_KEY];
  struct mg_buffer *body; // a reference of its own; nullptr: none
};

// Replaces the picture in the answer by its thumbnail when one is made.
static void scale_answer(const char *key, struct picture_answer *a, int size,
                         struct new_thumbnail *made_now) {
  unsigned char *thumb = nullptr;
  size_t thumb_len = 0;
  enum thumb_result made =
      thumbnail_make((const unsigned char *)mg_buffer_data(a->body),
                     mg_buffer_len(a->body), size, &thumb, &thumb_len);
  if (made == THUMB_ORIGINAL) return;
  mg_buffer_unref(a->body);
  a->body = nullptr;
  a->status = 404;
  if (made != THUMB_MADE) return;
  a->body = mg_buffer_adopt(thumb, thumb_len);
  if (a->body == nullptr) return;
  snprintf(made_now->key, sizeof made_now->key, "%s", key);
  made_now->body = mg_buffer_ref(a->body);
  a->type = "image/jpeg";
  thumb_cache_etag(key, a->etag, sizeof a->etag);
  a->status = 200;
}

// Puts the thumbnail kept under `key` into the answer, in place of the
// picture there may be in it.
static bool thumbnail_known(const char *key, struct picture_answer *a) {
  unsigned char *data;
  size_t len;
  if (!thumb_cache_find(key, &data, &len)) return false;
  struct mg_buffer *body = mg_buffer_adopt(data, len);
  if (body == nullptr) return false;
  mg_buffer_unref(a->body);
  a->body = body;
  a->type = "image/jpeg";
  thumb_cache_etag(key, a->etag, sizeof a->etag);
  a->status = 200;
  return true;
}

// Works out the answer to one request. Returns false when the connection
// was lost on the way.
//
// A thumbnail is looked up by its song first: one made of the picture
// embedded in the song file is kept under the song's uri and time, which
// change with that picture, so a hit needs no picture from MPD (not even
// after a restart). A directory's cover file changes without its songs:
// its thumbnail is kept under the picture's entity tag, so the picture is
// read (from the picture cache, else from MPD) but not scaled again, and a
// new cover gets a new thumbnail and entity tag as soon as it is read.
static bool answer_job(struct pool *p, struct mpd_connection *conn,
                       const struct picture_job *job, struct picture_answer *a,
                       struct new_thumbnail *made_now) {
  char uri[ALBUMART_MAX_URI + 1], modified[32] = "";
  enum lookup found = FOUND;
  if (job->uri[0] == '\0')
    found = album_song(p, conn, job, uri, modified);
  else {
    memcpy(uri, job->uri, sizeof uri);
    // A song MPD does not list may still have its directory's cover; with
    // no time its thumbnail is kept by the picture.
    if (job->size > 0) found = song_modified(conn, uri, modified);
    if (found == NOT_FOUND) found = FOUND;
  }
  char song_key[THUMB_CACHE_MAX_KEY];
  bool song_keyed = found == FOUND && job->size > 0 && modified[0] != '\0' &&
                    thumb_cache_key(uri, modified, job->size, song_key);
  if (song_keyed && thumbnail_known(song_key, a)) return true;
  bool embedded = false;
  if (found == FOUND) found = read_picture(conn, uri, a, &embedded);
  a->status = found == FOUND ? a->status : found == NOT_FOUND ? 404 : 503;
  if (found == FOUND && job->size > 0 && a->status == 200) {
    if (embedded && song_keyed) {
      scale_answer(song_key, a, job->size, made_now);
    } else {
      char key[THUMB_CACHE_MAX_KEY];
      thumb_cache_picture_key(a->etag, job->size, key);
      if (!thumbnail_known(key, a)) scale_answer(key, a, job->size, made_now);
    }
  }
  return found != LOST;
}

// --- the threads
// ------------------------------------------------------------------

static void hand_over(struct pool *p, struct picture_answer *a) {
  std::lock_guard<std::mutex> hold(p->lock);
  if (!p->stopping) {
    mg_post(p->server, p->answer, a);
    return;
  }
  mg_buffer_unref(a->body);
  free(a);
}

static struct picture_job *next_job(struct pool *p) {
  std::unique_lock<std::mutex> hold(p->lock);
  p->wake.wait(hold, [p] { return p->stopping || !p->jobs.empty(); });
  if (p->stopping) return nullptr;
  struct picture_job *job = p->jobs.front();
  p->jobs.pop_front();
  return job;
}

static void set_started(struct pool *p, int worker, long long ms) {
  std::lock_guard<std::mutex> hold(p->lock);
  p->started_ms[worker] = ms;
}

// A request has as long as one of the MPD thread's in all, however its
// answer trickles in: at the deadline its socket is shut down, the blocked
// read returns, the request answers 503 and the worker connects again.
static void run_watchdog(struct pool *p) {
  std::unique_lock<std::mutex> hold(p->lock);
  while (!p->stopping) {
    p->watchdog_wake.wait_for(hold, std::chrono::milliseconds(250));
    long long now = monotonic_ms();
    for (int i = 0; i < PICTURE_WORKERS; i++)
      if (p->started_ms[i] != 0 && p->fds[i] >= 0 &&
          now - p->started_ms[i] > MPD_REQUEST_DEADLINE_MS) {
        shutdown(p->fds[i], SHUT_RDWR);
        p->started_ms[i] = 0; // cut once
      }
  }
}

static void free_pool(struct pool *p) {
  explicit_bzero(p->password, sizeof p->password);
  delete p;
}

// Keeps the thumbnail just sent, if one was made.
static void keep_thumbnail(struct new_thumbnail *made_now) {
  if (made_now->body == nullptr) return;
  thumb_cache_store(made_now->key,
                    (const unsigned char *)mg_buffer_data(made_now->body),
                    mg_buffer_len(made_now->body));
  mg_buffer_unref(made_now->body);
  made_now->body = nullptr;
}

// Whether MPD has closed the worker's idle connection (it stopped, or
// dropped a client idle past its connection_timeout): an idle connection
// has nothing to read but the end. Such a connection is dropped before a
// job uses it, so that the job connects afresh: otherwise it would be
// answered from the caches as if MPD were there, or fail on the dead
// connection with a 503 while MPD is up.
static bool closed_by_mpd(struct mpd_connection *conn) {
  struct pollfd p = {mpd_connection_get_fd(conn), POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// Pictures are less urgent than the pages' pushes and commands: on a busy
// machine (a Pi with a grid of covers to scale) the workers yield the CPU
// to the loop and the MPD thread. Linux gives every thread its own nice.
static const int WORKER_NICE = 10;

static void run_worker(struct pool *p, int worker) {
  (void)setpriority(PRIO_PROCESS, (id_t)gettid(), WORKER_NICE);
  struct mpd_connection *conn = nullptr;
  struct picture_job *job;
  struct new_thumbnail made_now = {"", nullptr};
  while ((job = next_job(p)) != nullptr) {
    set_started(p, worker, monotonic_ms());
    auto *a = (struct picture_answer *)calloc(1, sizeof(struct picture_answer));
    if (a != nullptr) {
      a->server = p->server;
      a->id = job->id;
      a->status = 503;
      if (conn != nullptr && closed_by_mpd(conn))
        drop_connection(p, worker, &conn);
      if (conn == nullptr) conn = connect_mpd(p, worker);
      if (conn != nullptr && !answer_job(p, conn, job, a, &made_now))
        drop_connection(p, worker, &conn);
      set_started(p, worker, 0);
      hand_over(p, a);
      keep_thumbnail(&made_now);
    }
    free(job);
  }
  drop_connection(p, worker, &conn);
  std::unique_lock<std::mutex> hold(p->lock);
  bool last = --p->alive == 0 && p->abandoned;
  p->ended.notify_all();
  hold.unlock();
  if (last) free_pool(p);
  workers_left--;
}

int picture_worker_start(struct mg_server *server, const char *host, int port,
                         void (*answer)(void *)) {
  {
    std::lock_guard<std::mutex> hold(running_lock);
    if (running != nullptr) return -1;
  }
  auto *p = new (std::nothrow) struct pool;
  if (p == nullptr) return -1;
  p->server = server;
  p->answer = answer;
  snprintf(p->host, sizeof p->host, "%s", host);
  p->port = port;
  for (int i = 0; i < PICTURE_WORKERS; i++)
    p->fds[i] = -1;
  bool made = true;
  for (int i = 0; made && i < PICTURE_WORKERS; i++) {
    p->alive++;
    workers_left++;
    made = thread_start(&p->threads[i], run_worker, p, i);
    if (!made) {
      p->alive--;
      workers_left--;
    }
  }
  made = made && thread_start(&p->watchdog, run_watchdog, p);
  {
    std::lock_guard<std::mutex> hold(running_lock);
    running = p;
  }
  if (made) return 0;
  int error = errno;
  picture_worker_stop(); // the workers that run end
  errno = error;
  return -1;
}

bool picture_worker_submit(const struct picture_job *job) {
  std::lock_guard<std::mutex> hold_running(running_lock);
  struct pool *p = running;
  if (p == nullptr) return false;
  std::lock_guard<std::mutex> hold(p->lock);
  if (p->stopping || p->jobs.size() >= PICTURE_QUEUE) return false;
  auto *copy = (struct picture_job *)malloc(sizeof *job);
  if (copy == nullptr) return false;
  memcpy(copy, job, sizeof *job);
  p->jobs.push_back(copy);
  p->wake.notify_one();
  return true;
}

void picture_worker_set_password(const char *password) {
  std::lock_guard<std::mutex> hold_running(running_lock);
  struct pool *p = running;
  if (p == nullptr) return;
  std::lock_guard<std::mutex> hold(p->lock);
  explicit_bzero(p->password, sizeof p->password);
  snprintf(p->password, sizeof p->password, "%s",
           password != nullptr ? password : "");
}

void picture_worker_stop(void) {
  struct pool *p;
  {
    std::lock_guard<std::mutex> hold_running(running_lock);
    p = running;
    running = nullptr;
  }
  if (p == nullptr) return;
  std::unique_lock<std::mutex> hold(p->lock);
  p->stopping = true;
  for (int fd : p->fds)
    if (fd >= 0) shutdown(fd, SHUT_RDWR); // ends a read in progress
  for (auto *job : p->jobs)
    free(job);
  p->jobs.clear();
  p->wake.notify_all();
  p->watchdog_wake.notify_all();
  bool all_ended =
      p->ended.wait_for(hold, std::chrono::milliseconds(STOP_WAIT_MS),
                        [p] { return p->alive == 0; });
  hold.unlock();
  if (p->watchdog.joinable()) p->watchdog.join(); // never waits on MPD
  for (auto &t : p->threads)
    if (!t.joinable())
      continue; // never started
    else if (all_ended)
      t.join();
    else
      t.detach();
  // A worker still in a connect frees the record when it leaves; until
  // this point the record was still needed here.
  if (!all_ended) {
    hold.lock();
    p->abandoned = p->alive > 0;
    all_ended = !p->abandoned;
    hold.unlock();
  }
  if (all_ended) free_pool(p);
}

int picture_workers_left(void) { return workers_left; }
