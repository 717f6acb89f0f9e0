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

#include <mpd/client.h>

#include "json_emit.h"
#include "mpd_link.h"
#include "mpd_messages.h"
#include "state.h"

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
static void put_album_step(struct listing *l, const struct mpd_song *song) {
  const char *album = mpd_get_album(song);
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
static void put_song_tail(struct listing *l, const struct mpd_song *song) {
  json_put_raw(&l->w, ",\"duration\":");
  json_put_int(&l->w, (long)mpd_song_get_duration(song));
  json_put_raw(&l->w, ",\"title\":");
  json_put_quoted(&l->w, mpd_get_title(song));
  json_put_raw(&l->w, ",\"artist\":");
  json_put_quoted(&l->w, mpd_get_artist(song));
  json_put_raw(&l->w, "}");
}

// A song of the browse and search listings, inside its album group.
static void put_library_song(struct listing *l, const struct mpd_song *song) {
  put_album_step(l, song);
  json_put_raw(&l->w, "{\"type\":\"song\",\"uri\":");
  json_put_quoted(&l->w, mpd_song_get_uri(song));
  put_song_tail(l, song);
}

static void put_queue_song(struct listing *l, const struct mpd_song *song) {
  put_album_step(l, song);
  json_put_raw(&l->w, "{\"id\":");
  json_put_int(&l->w, (long)mpd_song_get_id(song));
  json_put_raw(&l->w, ",\"pos\":");
  json_put_int(&l->w, (long)mpd_song_get_pos(song));
  put_song_tail(l, song);
}

static int listing_length(const struct listing *l) {
  return json_length(&l->w);
}

// A request that could not be sent: the page gets MPD's text.
static int request_error(char *buffer) {
  const char *message = mpd_connection_get_error_message(mpd.conn);
  fprintf(stderr, "MPD X: %s\n", message);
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

int mpd_put_queue(char *buffer, uint32_t offset) {
  uint32_t last = offset > UINT32_MAX - MAX_ELEMENTS_PER_PAGE
                      ? UINT32_MAX
                      : offset + MAX_ELEMENTS_PER_PAGE;
  if (!mpd_send_list_queue_range_meta(mpd.conn, offset, last))
    return request_error(buffer);

  mpd_ack_answer_at_once();
  static struct listing l;
  listing_init(&l, buffer);
  json_put_raw(&l.w, "{\"type\":\"queue\",\"data\":[ ");
  struct mpd_entity *entity;
  while (!l.w.full && (entity = mpd_recv_entity(mpd.conn)) != nullptr) {
    if (mpd_entity_get_type(entity) == MPD_ENTITY_TYPE_SONG) {
      element_begin(&l);
      put_queue_song(&l, mpd_entity_get_song(entity));
      element_end(&l);
    }
    mpd_entity_free(entity);
  }
  // An early stop leaves songs unread; an error stays for the dispatcher.
  if (l.w.full) mpd_response_finish(mpd.conn);
  if (l.group_open) json_put_closing(&l.w, "]}");
  json_put_closing(&l.w, "]}");
  return listing_length(&l);
}

static void put_path_element(struct listing *l, const char *head,
                             const char *path) {
  element_begin(l);
  close_group(l);
  json_put_raw(&l->w, head);
  json_put_quoted(&l->w, path);
  json_put_raw(&l->w, "},");
  element_end(l);
}

static void put_browse_entity(struct listing *l,
                              const struct mpd_entity *entity) {
  switch (mpd_entity_get_type(entity)) {
  case MPD_ENTITY_TYPE_DIRECTORY:
    put_path_element(l, "{\"type\":\"directory\",\"dir\":",
                     mpd_directory_get_path(mpd_entity_get_directory(entity)));
    break;
  case MPD_ENTITY_TYPE_PLAYLIST:
    put_path_element(l, "{\"type\":\"playlist\",\"plist\":",
                     mpd_playlist_get_path(mpd_entity_get_playlist(entity)));
    break;
  case MPD_ENTITY_TYPE_SONG:
    element_begin(l);
    put_library_song(l, mpd_entity_get_song(entity));
    element_end(l);
    break;
  default: break; // nothing the page could show
  }
}

// The page's "Next" asks for offset + 500; the count tells it so.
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
  if (!mpd_send_list_meta(mpd.conn, path)) return request_error(buffer);
  mpd_ack_answer_at_once();

  static struct listing l;
  listing_init(&l, buffer);
  json_put_raw(&l.w, "{\"type\":\"browse\",\"data\":[ ");
  uint64_t page_end = (uint64_t)offset + MAX_ELEMENTS_PER_PAGE;
  uint64_t i = 0;
  struct mpd_entity *entity;
  while ((entity = mpd_recv_entity(mpd.conn)) != nullptr) {
    if (i == page_end) {
      mpd_entity_free(entity);
      put_browse_wrap(&l, (uint32_t)i);
      break;
    }
    // Entries that no longer fit are passed over, not shown.
    if (i >= offset && !l.w.full) put_browse_entity(&l, entity);
    mpd_entity_free(entity);
    ++i;
  }
  // A directory MPD refuses (a stale link, a typo) leaves its error on the
  // connection: the dispatcher sends the page MPD's text and renews the
  // link only when the error cannot be cleared, so a refusal does not cost
  // the commands of the next seconds.
  if (mpd_connection_get_error(mpd.conn) != MPD_ERROR_SUCCESS ||
      !mpd_response_finish(mpd.conn)) {
    fprintf(stderr, "MPD mpd_send_list_meta: %s\n",
            mpd_connection_get_error_message(mpd.conn));
    return 0;
  }
  // Without an open group the last byte is the comma or space that ends the
  // last element, or the space of the opening "[ ".
  if (l.group_open)
    json_put_closing(&l.w, "]}");
  else
    --l.w.pos;
  json_put_closing(&l.w, "]}");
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

int mpd_search(char *buffer, const char *searchstr) {
  bool ok = mpd_search_db_songs(mpd.conn, false) &&
            mpd_search_add_any_tag_constraint(mpd.conn, MPD_OPERATOR_DEFAULT,
                                              searchstr) &&
            mpd_search_commit(mpd.conn);
  return search_results(buffer, ok);
}

int mpd_search_any(char *buffer, int tag_code, const char *searchstr) {
  bool ok =
      mpd_search_db_songs(mpd.conn, false) &&
      mpd_search_add_tag_constraint(mpd.conn, MPD_OPERATOR_DEFAULT,
                                    mpd_search_tag_of(tag_code), searchstr) &&
      mpd_search_commit(mpd.conn);
  return search_results(buffer, ok);
}
