// The picture workers: a couple of threads, each with an MPD connection of
// its own, that find a request's song, read its cover through MPD, scale
// it when a thumbnail is asked for, and post the answer back to the web
// loop. Neither the loop nor the thread that runs the pages' commands ever
// waits for a picture.
#pragma once

#include <stddef.h>

#include "albumart.h"
#include "time_limits.h"
#include "web/web.h"

enum {
  PICTURE_WORKERS = 2,
  PICTURE_QUEUE = 64,     // requests waiting at most; more get 503
  PICTURE_MAX_TAG = 1024, // an artist or album name asked for
};

// One request, as the loop read it.
struct picture_job {
  mg_conn_id id;
  char uri[ALBUMART_MAX_URI + 1]; // "" for the album form
  char artist[PICTURE_MAX_TAG + 1];
  char album[PICTURE_MAX_TAG + 1];
  int size; // thumbnail size, 0 for the picture as MPD has it
};

// What a worker found, for the loop to send.
struct picture_answer {
  struct mg_server *server;
  mg_conn_id id;
  int status;       // 200, 404 or 503
  const char *type; // static text, for 200
  char etag[48];    // quoted, for 200
  // For 200: the body, held by reference (a cached picture's buffer is
  // shared with the cache and every answer that sends it).
  struct mg_buffer *body;
};

// Starts the workers for MPD at host:port. `answer` runs on the loop (via
// mg_post) and takes over the answer it is given. Returns 0 or -1.
int picture_worker_start(struct mg_server *server, const char *host, int port,
                         void (*answer)(void *picture_answer));
// Queues a copy of `job`. False when the workers are not running or the
// queue is full.
bool picture_worker_submit(const struct picture_job *job);
// The MPD password in force (nullptr: none), for the next connects. Any
// thread may call it.
void picture_worker_set_password(const char *password);
// Stops the workers at once: a connect or request in progress is cut off,
// queued ones are dropped. Call it before the web server is destroyed. A
// worker that has not ended after a short wait is left to end on its own:
// it posts nothing more and frees what it holds; a start may follow at
// once.
void picture_worker_stop(void);
// Worker threads that have not ended yet, those left behind included.
int picture_workers_left(void);
