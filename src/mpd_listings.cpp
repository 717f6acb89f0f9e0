// The "queue", "browse" and "search" listings: MPD's answer is written
// straight into the reply buffer in one pass, consecutive songs of the same
// album gathered under one album header.
//
// A listing that would outgrow the buffer is closed early, element by
// element: an element that does not fit (with room kept for the closing
// brackets) is taken back whole and nothing more is added, so the page
// always gets valid JSON holding what fitted. MPD's response is still read
// to its end so that the link stays in step.
#include "mpd_listings.h"

#include <stdio.h>
#include <string.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include <mpd/client.h>

#include "json_emit.h"
#include "mpd_idle.h"
#include "mpd_link.h"
#include "mpd_messages.h"
#include "state.h"
#include "text_check.h"

#define ALBUM_SIZE 4096
// Room kept for what closes a listing: "]}]}", a wrap element, the NUL.
// The closing pieces always fit into it.
#define CLOSING_ROOM 64

struct listing {
  struct json_writer w;
  char album[ALBUM_SIZE]; // album of the group being written
  bool group_open;
  bool mark_group_open; // group_open at the element's mark
};

static void listing_init(struct listing *l, char *buffer) {
  json_begin(&l->w, buffer, OUT_BUF_SIZE, CLOSING_ROOM);
  // Matches no album text, so the first song always opens a group.
  strcpy(l->album, "><><>undefined<><><");
  l->group_open = false;
  l->mark_group_open = false;
}

static void element_begin(struct listing *l) {
  json_mark(&l->w);
  l->mark_group_open = l->group_open;
}

// Takes back an element that did not fit whole. True when it fitted.
static bool element_end(struct listing *l) {
  if (json_element_fits(&l->w)) return true;
  l->group_open = l->mark_group_open;
  return false;
}

static void close_group(struct listing *l) {
  if (!l->group_open) return;
  json_put_raw(&l->w, "]},");
  l->group_open = false;
}

// Opens a new album group when the song's album differs from the group's,
// else separates the song from the previous one.
static void put_album_step(struct listing *l, const char *album) {
  if (strcmp(album, l->album) == 0) {
    json_put_raw(&l->w, ",");
    return;
  }
  snprintf(l->album, sizeof l->album, "%s", album);
  close_group(l);
  json_put_raw(&l->w, "{\"type\":\"album\",\"album\":");
  json_put_quoted(&l->w, album);
  json_put_raw(&l->w, ",\"data\":[ ");
  l->group_open = true;
}

// What every song element ends with, in the queue and in the library.
static void put_song_tail(struct listing *l, unsigned duration,
                          const char *title, const char *artist) {
  json_put_raw(&l->w, ",\"duration\":");
  json_put_int(&l->w, (long)duration);
  json_put_raw(&l->w, ",\"title\":");
  json_put_quoted(&l->w, title);
  json_put_raw(&l->w, ",\"artist\":");
  json_put_quoted(&l->w, artist);
  json_put_raw(&l->w, "}");
}

static void put_mpd_song_tail(struct listing *l, const struct mpd_song *song) {
  put_song_tail(l, mpd_song_get_duration(song), mpd_get_title(song),
                mpd_get_artist(song));
}

// The library's song element after its album step.
static void put_library_song_element(struct listing *l, const char *uri) {
  json_put_raw(&l->w, "{\"type\":\"song\",\"uri\":");
  json_put_quoted(&l->w, uri);
}

// A song of the browse and search listings, inside its album group.
static void put_library_song(struct listing *l, const struct mpd_song *song) {
  put_album_step(l, mpd_get_album(song));
  put_library_song_element(l, mpd_song_get_uri(song));
  put_mpd_song_tail(l, song);
}

static void put_queue_song(struct listing *l, const struct mpd_song *song) {
  put_album_step(l, mpd_get_album(song));
  json_put_raw(&l->w, "{\"id\":");
  json_put_int(&l->w, (long)mpd_song_get_id(song));
  json_put_raw(&l->w, ",\"pos\":");
  json_put_int(&l->w, (long)mpd_song_get_pos(song));
  put_mpd_song_tail(l, song);
}

static int listing_length(const struct listing *l) {
  return json_length(&l->w);
}

// A request that could not be sent: the page gets MPD's text.
static int request_error(char *buffer) {
  const char *message = mpd_connection_get_error_message(mpd.conn);
  fprintf(stderr, "MPD X: %s\n", log_safe(message).c_str());
  int n = json_error_message(buffer, OUT_BUF_SIZE, ERROR_FORM_LINK, message);
  mpd_link_clear_error(); // fails the link when it cannot
  return n;
}

// A long answer comes in several segments. With our ACKs delayed, MPD's
// Nagle holds back its last short segment until the delayed ACK fires, about
// 40 ms later; acknowledging at once keeps a listing at MPD's own speed.
// The kernel drops the setting again by itself, so it is set per request.
void mpd_ack_answer_at_once(void) {
  int on = 1;
  (void)setsockopt(mpd_connection_get_fd(mpd.conn), IPPROTO_TCP, TCP_QUICKACK,
                   &on, sizeof on);
}

// The page shows "Next" after a full page of 500 songs. Where that rule
// would lose songs or lead nowhere, the message says where the next page
// starts, after its "data": ,"next":P with the position of the first song
// that did not fit, or ,"next":-1 after a full page that ends the queue.
// One song past the page is asked for, to know whether the queue goes on.
int mpd_put_queue(char *buffer, uint32_t offset) {
  uint32_t page_end = offset > UINT32_MAX - MAX_ELEMENTS_PER_PAGE
                          ? UINT32_MAX
                          : offset + MAX_ELEMENTS_PER_PAGE;
  uint32_t last = page_end == UINT32_MAX ? UINT32_MAX : page_end + 1;
  if (!mpd_send_list_queue_range_meta(mpd.conn, offset, last))
    return request_error(buffer);

  mpd_ack_answer_at_once();
  static struct listing l;
  listing_init(&l, buffer);
  json_put_raw(&l.w, "{\"type\":\"queue\",\"data\":[ ");
  bool stopped = false;  // the songs read so far settle the page
  long next = -1;        // where the next page starts, when it must be said
  bool say_next = false; // the page's own rule would be wrong
  uint32_t shown = 0;
  struct mpd_entity *entity;
  while (!stopped && (entity = mpd_recv_entity(mpd.conn)) != nullptr) {
    if (mpd_entity_get_type(entity) == MPD_ENTITY_TYPE_SONG) {
      const struct mpd_song *song = mpd_entity_get_song(entity);
      if (shown == MAX_ELEMENTS_PER_PAGE) {
        stopped = true; // the queue goes on after a full page, as expected
      } else {
        element_begin(&l);
        put_queue_song(&l, song);
        if (element_end(&l)) {
          ++shown;
        } else {
          stopped = say_next = true;
          next = (long)mpd_song_get_pos(song);
        }
      }
    }
    mpd_entity_free(entity);
  }
  // An early stop leaves songs unread; an error stays for the dispatcher.
  if (stopped)
    mpd_response_finish(mpd.conn);
  else if (shown == MAX_ELEMENTS_PER_PAGE &&
           mpd_connection_get_error(mpd.conn) == MPD_ERROR_SUCCESS)
    say_next = true; // a full page that ends the queue: no next page
  if (l.group_open) json_put_closing(&l.w, "]}");
  if (say_next) {
    char member[32];
    snprintf(member, sizeof member, "],\"next\":%ld}", next);
    json_put_closing(&l.w, member);
  } else {
    json_put_closing(&l.w, "]}");
  }
  return listing_length(&l);
}

// A directory's listing, kept for its next pages while MPD's library has
// not changed: MPD cannot send a part of a directory, so without it every
// page would cost the whole directory again and paging through N entries
// O(N^2). One directory is kept, as the texts the page shows, bounded in
// size; a larger one is read again for each page.
#define DIRECTORY_KEPT_BYTES (16 * 1024 * 1024)

enum kept_kind : uint8_t {
  KEPT_DIRECTORY,
  KEPT_PLAYLIST,
  KEPT_SONG,
  KEPT_OTHER
};

struct kept_entry {
  enum kept_kind kind;
  uint32_t duration;
  // Offsets into the text store: path or uri, then a song's album, title
  // and artist, each NUL-terminated.
  uint32_t text[4];
};

static struct {
  std::string path;
  unsigned long generation; // 0: nothing kept
  std::vector<kept_entry> entries;
  std::string texts;
} kept;

static uint32_t keep_text(const char *text) {
  uint32_t at = (uint32_t)kept.texts.size();
  kept.texts.append(text, strlen(text) + 1);
  return at;
}

static void keep_entity(const struct mpd_entity *entity) {
  kept_entry e = {KEPT_OTHER, 0, {0, 0, 0, 0}};
  switch (mpd_entity_get_type(entity)) {
  case MPD_ENTITY_TYPE_DIRECTORY:
    e.kind = KEPT_DIRECTORY;
    e.text[0] =
        keep_text(mpd_directory_get_path(mpd_entity_get_directory(entity)));
    break;
  case MPD_ENTITY_TYPE_PLAYLIST:
    e.kind = KEPT_PLAYLIST;
    e.text[0] =
        keep_text(mpd_playlist_get_path(mpd_entity_get_playlist(entity)));
    break;
  case MPD_ENTITY_TYPE_SONG: {
    const struct mpd_song *song = mpd_entity_get_song(entity);
    e.kind = KEPT_SONG;
    e.duration = mpd_song_get_duration(song);
    e.text[0] = keep_text(mpd_song_get_uri(song));
    e.text[1] = keep_text(mpd_get_album(song));
    e.text[2] = keep_text(mpd_get_title(song));
    e.text[3] = keep_text(mpd_get_artist(song));
    break;
  }
  default: break; // counted, nothing the page could show
  }
  kept.entries.push_back(e);
}

static void forget_directory(void) {
  kept.generation = 0;
  kept.path.clear();
  kept.entries.clear();
  kept.texts.clear();
  kept.entries.shrink_to_fit();
  kept.texts.shrink_to_fit();
}

static size_t kept_bytes(void) {
  return kept.texts.size() + kept.entries.size() * sizeof(kept_entry);
}

// Reads the listing of `path` into `kept`, the whole of it while it stays
// within the bound, else up to entry `needed` (the rest is read and passed
// over, and nothing is kept for the next page). False when MPD refused the
// listing or the link broke; MPD's error stays on the connection.
static bool read_directory(const char *path, unsigned long generation,
                           uint64_t needed) {
  forget_directory();
  struct mpd_entity *entity;
  bool whole = true;
  while ((entity = mpd_recv_entity(mpd.conn)) != nullptr) {
    if (kept_bytes() > DIRECTORY_KEPT_BYTES) whole = false;
    if (whole || kept.entries.size() <= needed) keep_entity(entity);
    mpd_entity_free(entity);
  }
  if (mpd_connection_get_error(mpd.conn) != MPD_ERROR_SUCCESS ||
      !mpd_response_finish(mpd.conn))
    return false;
  kept.path = path;
  kept.generation = whole ? generation : 0;
  return true;
}

static const char *kept_text(const kept_entry *e, int i) {
  return kept.texts.data() + e->text[i];
}

static void put_path_element(struct listing *l, const char *head,
                             const char *path) {
  close_group(l);
  json_put_raw(&l->w, head);
  json_put_quoted(&l->w, path);
  json_put_raw(&l->w, "},");
}

static void put_kept_song(struct listing *l, const kept_entry *e) {
  put_album_step(l, kept_text(e, 1));
  put_library_song_element(l, kept_text(e, 0));
  put_song_tail(l, e->duration, kept_text(e, 2), kept_text(e, 3));
}

// Writes one entry; false when it did not fit (it is taken back whole).
static bool put_kept_entry(struct listing *l, const kept_entry *e) {
  element_begin(l);
  switch (e->kind) {
  case KEPT_DIRECTORY:
    put_path_element(l, "{\"type\":\"directory\",\"dir\":", kept_text(e, 0));
    break;
  case KEPT_PLAYLIST:
    put_path_element(l, "{\"type\":\"playlist\",\"plist\":", kept_text(e, 0));
    break;
  case KEPT_SONG: put_kept_song(l, e); break;
  case KEPT_OTHER: break;
  }
  return element_end(l);
}

// The page's "Next" asks for the count: offset + 500 after a full page, or
// the first entry that did not fit into the message.
static void put_browse_wrap(struct listing *l, uint32_t count) {
  if (l->group_open) {
    json_put_closing(&l->w, "]},");
    l->group_open = false;
  }
  char wrap[48];
  snprintf(wrap, sizeof wrap, "{\"type\":\"wrap\",\"count\":%u} ", count);
  json_put_closing(&l->w, wrap);
}

int mpd_put_browse(char *buffer, const char *path, uint32_t offset) {
  unsigned long generation = mpd_idle_library_generation();
  if (generation == 0 || generation != kept.generation || kept.path != path) {
    if (!mpd_send_list_meta(mpd.conn, path)) return request_error(buffer);
    mpd_ack_answer_at_once();
    // A directory MPD refuses (a stale link, a typo) leaves its error on
    // the connection: the dispatcher sends the page MPD's text and renews
    // the link only when the error cannot be cleared, so a refusal does
    // not cost the commands of the next seconds.
    if (!read_directory(path, generation,
                        (uint64_t)offset + MAX_ELEMENTS_PER_PAGE)) {
      fprintf(stderr, "MPD mpd_send_list_meta: %s\n",
              log_safe(mpd_connection_get_error_message(mpd.conn)).c_str());
      forget_directory();
      return 0;
    }
  }

  static struct listing l;
  listing_init(&l, buffer);
  json_put_raw(&l.w, "{\"type\":\"browse\",\"data\":[ ");
  uint64_t count = kept.entries.size();
  uint64_t page_end = (uint64_t)offset + MAX_ELEMENTS_PER_PAGE;
  for (uint64_t i = offset; i < count; ++i) {
    if (i == page_end || !put_kept_entry(&l, &kept.entries[i])) {
      // Any one entry fits into a message; were it not so, "Next" would
      // still move on past it.
      put_browse_wrap(&l, (uint32_t)(i > offset ? i : i + 1));
      break;
    }
  }
  // Without an open group the last byte is the comma or space that ends the
  // last element, or the space of the opening "[ ".
  if (l.group_open)
    json_put_closing(&l.w, "]}");
  else
    --l.w.pos;
  json_put_closing(&l.w, "]}");
  if (kept.generation == 0) forget_directory();
  return listing_length(&l);
}

char *mpd_search_after(char *buffer) {
  mpd_ack_answer_at_once();
  static struct listing l;
  listing_init(&l, buffer);
  json_put_raw(&l.w, "{\"type\":\"search\",\"data\":[ ");
  int written = 0;
  struct mpd_song *song;
  while ((song = mpd_recv_song(mpd.conn)) != nullptr) {
    element_begin(&l);
    put_library_song(&l, song);
    bool shown = element_end(&l);
    mpd_song_free(song);
    if (shown) ++written;
    // A result that outgrew the buffer is as incomplete as one of more
    // than 301 songs; the page is told the same way.
    if (written == SEARCH_MAX_SONGS || !shown) {
      if (l.group_open) json_put_closing(&l.w, "]},");
      json_put_closing(&l.w, "{\"type\":\"wrap\"}");
      l.group_open = false;
      mpd_response_finish(mpd.conn);
      break;
    }
  }
  if (l.group_open) json_put_closing(&l.w, "]}");
  json_put_closing(&l.w, "]}");
  return l.w.pos;
}

enum mpd_tag_type mpd_search_tag_of(int code) {
  switch (code) {
  case 1: return MPD_TAG_ARTIST;
  case 2: return MPD_TAG_ALBUM;
  case 3: return MPD_TAG_ALBUM_ARTIST;
  case 4: return MPD_TAG_TITLE;
  case 7: return MPD_TAG_GENRE;
  case 9: return MPD_TAG_COMPOSER;
  case 10: return MPD_TAG_PERFORMER;
  default: return MPD_TAG_TITLE;
  }
}

static int search_results(char *buffer, bool committed) {
  if (!committed) {
    mpd_search_cancel(mpd.conn);
    return request_error(buffer);
  }
  return (int)(mpd_search_after(buffer) - buffer);
}

// MPD is asked for no more songs than the page shows: without the window
// it produces every hit, and tens of thousands of them overflow its output
// buffer, upon which it drops the connection.
static bool window_and_commit(void) {
  return mpd_search_add_window(mpd.conn, 0, SEARCH_MAX_SONGS) &&
         mpd_search_commit(mpd.conn);
}

int mpd_search(char *buffer, const char *searchstr) {
  bool ok = mpd_search_db_songs(mpd.conn, false) &&
            mpd_search_add_any_tag_constraint(mpd.conn, MPD_OPERATOR_DEFAULT,
                                              searchstr) &&
            window_and_commit();
  return search_results(buffer, ok);
}

int mpd_search_any(char *buffer, int tag_code, const char *searchstr) {
  bool ok =
      mpd_search_db_songs(mpd.conn, false) &&
      mpd_search_add_tag_constraint(mpd.conn, MPD_OPERATOR_DEFAULT,
                                    mpd_search_tag_of(tag_code), searchstr) &&
      window_and_commit();
  return search_results(buffer, ok);
}
