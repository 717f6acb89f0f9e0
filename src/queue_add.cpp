// MPD_API_QUEUE_ADD: what to add comes from one source member ("uri",
// "search", "find", "playlist"), where it goes from the mode. Each source
// knows how MPD adds it at the end or at a position; the modes are built on
// that alone, so a new source is one more row of `sources`.
#include "queue_add.h"

#include <limits.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include <mpd/client.h>

#include "command_json.h"
#include "commands.h"
#include "library_commands.h"
#include "mpd_listings.h"
#include "state.h"

// MPD's highest priority: in random mode it plays before everything else.
#define PRIORITY_NEXT 255

enum add_mode { MODE_ADD, MODE_NEXT, MODE_REPLACE, MODE_COUNT };
static const char *const mode_names[MODE_COUNT] = {"add", "next", "replace"};

// Where the added songs go: at the end, or at `to` counted as `whence` says.
struct queue_place {
  bool at_end;
  unsigned to;
  enum mpd_position_whence whence;
};

// The value of the source member that was given.
struct queue_source {
  const char *uri; // "uri"
  // "search": {"any": T} when search_any, else {"tag": N, "text": T}
  bool search_any;
  int search_tag;
  const char *search_text;
  struct library_filter find; // "find"
  const char *playlist;       // "playlist"
};

static void read_uri(struct json_reader *r, struct queue_source *s) {
  s->uri = json_read_text(r, &r->top, "uri");
}

static bool add_uri(const struct queue_source *s, const struct queue_place *p) {
  if (p->at_end) return mpd_run_add(mpd.conn, s->uri);
  return mpd_run_add_whence(mpd.conn, s->uri, p->to, p->whence);
}

static void read_search(struct json_reader *r, struct queue_source *s) {
  struct json_obj o;
  if (!json_read_object(r, &r->top, "search", &o)) return;
  static const char *const any_form[] = {"any"};
  static const char *const tag_form[] = {"tag", "text"};
  if (json_has(&o, "any")) {
    json_read_only(r, &o, any_form, 1);
    s->search_any = true;
    s->search_text = json_read_text(r, &o, "any");
  } else if (json_has(&o, "tag") || json_has(&o, "text")) {
    json_read_only(r, &o, tag_form, 2);
    long tag = json_read_integer(r, &o, "tag");
    // A code beyond int searches the title, as every unknown code does.
    s->search_tag = tag < INT_MIN || tag > INT_MAX ? 0 : (int)tag;
    s->search_text = json_read_text(r, &o, "text");
  } else {
    json_read_fail(r, "\"search\" must hold \"any\", or \"tag\" and \"text\"");
  }
}

// The songs of the search the page shows, in the order it shows them.
static bool add_search(const struct queue_source *s,
                       const struct queue_place *p) {
  struct mpd_connection *c = mpd.conn;
  bool built = mpd_search_add_db_songs(c, false) &&
               (s->search_any
                    ? mpd_search_add_any_tag_constraint(c, MPD_OPERATOR_DEFAULT,
                                                        s->search_text)
                    : mpd_search_add_tag_constraint(
                          c, MPD_OPERATOR_DEFAULT,
                          mpd_search_tag_of(s->search_tag), s->search_text)) &&
               mpd_search_add_window(c, 0, SEARCH_MAX_SONGS) &&
               (p->at_end || mpd_search_add_position(c, p->to, p->whence));
  if (!built) {
    mpd_search_cancel(c);
    return false;
  }
  return mpd_search_commit(c) && mpd_response_finish(c);
}

static void read_find(struct json_reader *r, struct queue_source *s) {
  library_read_filter(r, "find", &s->find);
}

// The songs of an artist, album or genre, in the order the library lists
// them (findadd would add them in MPD's order): by uri, in command lists.
static bool add_find(const struct queue_source *s,
                     const struct queue_place *p) {
  std::vector<std::string> uris;
  if (!mpd_library_song_uris(&s->find, &uris)) return false;
  struct mpd_connection *c = mpd.conn;
  return mpd_send_for_uris(uris, [&](size_t i, const char *uri) {
    return p->at_end
               ? mpd_send_add(c, uri)
               : mpd_send_add_whence(c, uri, p->to + (unsigned)i, p->whence);
  });
}

static void read_playlist(struct json_reader *r, struct queue_source *s) {
  s->playlist = json_read_text(r, &r->top, "playlist");
}

// A stored playlist, whole, in its order.
static bool add_playlist(const struct queue_source *s,
                         const struct queue_place *p) {
  if (p->at_end) return mpd_run_load(mpd.conn, s->playlist);
  return mpd_run_load_range_to(mpd.conn, s->playlist, 0, UINT_MAX, p->to,
                               p->whence);
}

// A member that names what to add: how it is read, how MPD adds it.
struct source_member {
  const char *key;
  void (*read)(struct json_reader *r, struct queue_source *s);
  bool (*add)(const struct queue_source *s, const struct queue_place *p);
};

static const struct source_member sources[] = {
    {"uri", read_uri, add_uri},
    {"search", read_search, add_search},
    {"find", read_find, add_find},
    {"playlist", read_playlist, add_playlist},
};
#define SOURCE_COUNT ((int)(sizeof sources / sizeof sources[0]))

// Checks the object's members and reads the one source given. The source
// row, or nullptr on a problem.
static const struct source_member *read_source(struct json_reader *r,
                                               struct queue_source *s) {
  const char *known[SOURCE_COUNT + 1] = {"mode"};
  for (int i = 0; i < SOURCE_COUNT; ++i)
    known[i + 1] = sources[i].key;
  json_read_only(r, &r->top, known, SOURCE_COUNT + 1);

  const struct source_member *given = nullptr;
  for (int i = 0; i < SOURCE_COUNT && json_read_ok(r); ++i) {
    if (!json_has(&r->top, sources[i].key)) continue;
    if (given != nullptr) {
      char problem[JSON_PROBLEM_SIZE];
      snprintf(problem, sizeof problem, "\"%s\" cannot go with \"%s\"",
               sources[i].key, given->key);
      json_read_fail(r, problem);
      return nullptr;
    }
    given = &sources[i];
  }
  if (given == nullptr) {
    json_read_fail(r, "\"uri\" is missing");
    return nullptr;
  }
  given->read(r, s);
  return json_read_ok(r) ? given : nullptr;
}

// What the queue holds now. False when MPD could not say (the error stays
// on the connection).
struct queue_now {
  unsigned length;
  int current; // the current song's position, -1 for none
  bool random;
};

static bool read_queue(struct queue_now *q) {
  struct mpd_status *status = mpd_run_status(mpd.conn);
  if (status == nullptr) return false;
  q->length = mpd_status_get_queue_length(status);
  q->current = mpd_status_get_song_pos(status);
  q->random = mpd_status_get_random(status);
  mpd_status_free(status);
  return true;
}

static const struct queue_place at_end = {true, 0, MPD_POSITION_ABSOLUTE};

// MPD's "+0" needs a current song; without one the front is next.
static int add_next(const struct source_member *from,
                    const struct queue_source *s) {
  struct queue_now before;
  if (!read_queue(&before)) return 0;
  struct queue_place next = {false, 0,
                             before.current >= 0 ? MPD_POSITION_AFTER_CURRENT
                                                 : MPD_POSITION_ABSOLUTE};
  if (!from->add(s, &next) || !before.random) return 0;
  // In random mode the queue's order is not the play order; the priority
  // is.
  struct queue_now after;
  if (!read_queue(&after) || after.length <= before.length) return 0;
  unsigned first = before.current >= 0 ? (unsigned)before.current + 1 : 0;
  mpd_run_prio_range(mpd.conn, PRIORITY_NEXT, first,
                     first + (after.length - before.length));
  return 0;
}

// Added first and deleted after, so that a refused add costs nothing.
static int add_replace(const struct json_reader *r,
                       const struct source_member *from,
                       const struct queue_source *s) {
  struct queue_now before, after;
  if (!read_queue(&before) || !from->add(s, &at_end) || !read_queue(&after))
    return 0;
  if (after.length <= before.length)
    return json_command_error(mpd.out_buf, r->name, "no songs were added");
  if (before.length > 0 && !mpd_run_delete_range(mpd.conn, 0, before.length))
    return 0;
  if (!mpd_run_play_pos(mpd.conn, 0)) return 0;
  command_then_hook("isolate"); // the row waits for it: CMD_HOOK_AFTER
  return 0;
}

int cmd_queue_add(const struct cmd_args *a, struct mg_connection *) {
  struct json_reader r;
  json_read_begin(&r, a);
  struct queue_source source = {};
  const struct source_member *from = read_source(&r, &source);
  int mode = json_read_choice(&r, &r.top, "mode", mode_names, MODE_COUNT);
  if (!json_read_ok(&r)) return json_read_refusal(&r, mpd.out_buf);

  switch (mode) {
  case MODE_NEXT: return add_next(from, &source);
  case MODE_REPLACE: return add_replace(&r, from, &source);
  default: from->add(&source, &at_end); return 0;
  }
}
