// The stored playlists: the "playlists" and "playlist" listings, built with
// the one JSON writer, and the edits, each answered with a fresh listing.
// MPD's failures stay on the connection for the dispatcher's error rule,
// which then sends MPD's text in place of the listing.
#include "playlist_commands.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <mpd/client.h>

#include "command_json.h"
#include "json_emit.h"
#include "library_commands.h"
#include "library_listings.h"
#include "mpd_link.h"
#include "mpd_listings.h"
#include "mpd_messages.h"
#include "state.h"

// Room kept for what closes a listing ("]}" and the NUL).
#define CLOSING_ROOM 8

static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The Latin letters with marks (U+00C0 to U+017F) as their base letter,
// 16 code points a line; '.' for the two signs among them (x and the
// division sign), which keep their own place.
static const char latin_base[] = "aaaaaaaceeeeiiii"  // U+00C0
                                 "dnooooo.ouuuuyts"  // U+00D0
                                 "aaaaaaaceeeeiiii"  // U+00E0
                                 "dnooooo.ouuuuyty"  // U+00F0
                                 "aaaaaaccccccccdd"  // U+0100
                                 "ddeeeeeeeeeegggg"  // U+0110
                                 "gggghhhhiiiiiiii"  // U+0120
                                 "iiiijjkkklllllll"  // U+0130
                                 "lllnnnnnnnnnoooo"  // U+0140
                                 "oooorrrrrrssssss"  // U+0150
                                 "ssttttttuuuuuuuu"  // U+0160
                                 "uuuuwwyyyzzzzzzs"; // U+0170
static_assert(sizeof latin_base == 0x180 - 0xC0 + 1, "one per code point");

// The key of the character at *s, which moves past it: a letter without
// its case and marks, any other byte as itself (after every letter).
static unsigned sort_key(const unsigned char **s) {
  const unsigned char *c = *s;
  if (c[0] >= 'A' && c[0] <= 'Z') {
    *s += 1;
    return (unsigned)(c[0] - 'A' + 'a');
  }
  // Two-byte sequences of U+00C0 to U+017F: lead byte C3, C4 or C5.
  if (c[0] >= 0xC3 && c[0] <= 0xC5 && (c[1] & 0xC0) == 0x80) {
    unsigned point = ((unsigned)(c[0] & 0x1F) << 6) | (c[1] & 0x3F);
    char base = point >= 0xC0 ? latin_base[point - 0xC0] : '.';
    if (base != '.') {
      *s += 2;
      return (unsigned char)base;
    }
  }
  *s += 1;
  return c[0];
}

// Orders names as a person reads them: letters without regard to case or
// marks ("Ärzte" with "Arzt", not after "Zebra"), a run of digits by its
// value ("Mix 9" before "Mix 10"); names that still compare equal ("mix"
// and "Mix", "01" and "1") by their bytes, so that the order is total.
static int compare_names(const char *a, const char *b) {
  const unsigned char *x = (const unsigned char *)a;
  const unsigned char *y = (const unsigned char *)b;
  while (*x != 0 && *y != 0) {
    if (is_digit(*x) && is_digit(*y)) {
      while (*x == '0')
        ++x;
      while (*y == '0')
        ++y;
      size_t nx = 0, ny = 0;
      while (is_digit(x[nx]))
        ++nx;
      while (is_digit(y[ny]))
        ++ny;
      if (nx != ny) return nx < ny ? -1 : 1;
      int c = memcmp(x, y, nx);
      if (c != 0) return c;
      x += nx;
      y += ny;
      continue;
    }
    unsigned kx = sort_key(&x), ky = sort_key(&y);
    if (kx != ky) return kx < ky ? -1 : 1;
  }
  if (*x != 0 || *y != 0) return *x != 0 ? 1 : -1;
  return strcmp(a, b);
}

struct playlist_entry {
  std::string name;
  std::string modified; // "Last-Modified" as MPD sends it
};

// MPD's playlists, sorted; false when MPD failed (its error stays). The
// pairs are read as they come, so "modified" is MPD's own text.
static bool read_playlists(std::vector<playlist_entry> *lists) {
  if (!mpd_send_list_playlists(mpd.conn)) return false;
  mpd_ack_answer_at_once();
  struct mpd_pair *pair;
  while ((pair = mpd_recv_pair(mpd.conn)) != nullptr) {
    if (strcmp(pair->name, "playlist") == 0)
      lists->push_back({pair->value, ""});
    else if (strcmp(pair->name, "Last-Modified") == 0 && !lists->empty())
      lists->back().modified = pair->value;
    mpd_return_pair(mpd.conn, pair);
  }
  if (!mpd_response_finish(mpd.conn)) return false;
  std::sort(lists->begin(), lists->end(),
            [](const playlist_entry &a, const playlist_entry &b) {
              return compare_names(a.name.c_str(), b.name.c_str()) < 0;
            });
  return true;
}

// Builds the "playlists" listing from `offset`; 0 when MPD failed.
static int put_playlists(char *buffer, uint32_t offset) {
  std::vector<playlist_entry> lists;
  if (!read_playlists(&lists)) return 0;

  struct json_writer w;
  json_begin(&w, buffer, OUT_BUF_SIZE, CLOSING_ROOM);
  json_put_raw(&w, "{\"type\":\"playlists\",\"offset\":");
  json_put_int(&w, (long)offset);
  json_put_raw(&w, ",\"total\":");
  json_put_int(&w, (long)lists.size());
  json_put_raw(&w, ",\"data\":[");
  int sent = 0;
  for (size_t i = offset; i < lists.size() && sent < MAX_ELEMENTS_PER_PAGE;
       ++i) {
    json_mark(&w);
    if (sent > 0) json_put_raw(&w, ",");
    json_put_raw(&w, "{\"name\":");
    json_put_quoted(&w, lists[i].name.c_str());
    json_put_raw(&w, ",\"modified\":");
    json_put_quoted(&w, lists[i].modified.c_str());
    json_put_raw(&w, "}");
    if (!json_element_fits(&w)) break;
    ++sent;
  }
  json_put_closing(&w, "]}");
  return json_length(&w);
}

static void put_playlist_song(struct json_writer *w,
                              const struct mpd_song *song) {
  json_put_raw(w, "{\"type\":\"song\",\"uri\":");
  json_put_quoted(w, mpd_song_get_uri(song));
  json_put_raw(w, ",\"title\":");
  json_put_quoted(w, mpd_get_title(song));
  json_put_raw(w, ",\"artist\":");
  json_put_quoted(w, mpd_get_artist(song));
  json_put_raw(w, ",\"album\":");
  json_put_quoted(w, mpd_get_album(song));
  json_put_raw(w, ",\"duration\":");
  json_put_int(w, (long)mpd_song_get_duration(song));
  json_put_raw(w, "}");
}

// Builds the "playlist" listing of `name` from `offset`; 0 when the request
// could not be sent. The total stands before the songs but is known only
// once MPD has sent them all (MPD 0.23 lists a playlist whole), so the
// songs are written after room kept for it, and moved up to close the gap.
static int put_playlist_songs(char *buffer, const char *name, uint32_t offset) {
  if (!mpd_send_list_playlist_meta(mpd.conn, name)) return 0;
  mpd_ack_answer_at_once();

  struct json_writer w;
  json_begin(&w, buffer, OUT_BUF_SIZE, CLOSING_ROOM);
  json_put_raw(&w, "{\"type\":\"playlist\",\"name\":");
  json_put_quoted(&w, name);
  json_put_raw(&w, ",\"offset\":");
  json_put_int(&w, (long)offset);
  json_put_raw(&w, ",\"total\":");
  static const char data_head[] = ",\"data\":[";
  // The total's ten digits at most, then the head of the array.
  const int kept = 10 + (int)strlen(data_head);
  char *songs_at = w.limit - w.pos > kept ? w.pos + kept : w.limit;

  struct json_writer songs;
  json_begin(&songs, songs_at, (int)(w.limit - songs_at), 1);
  uint32_t total = 0;
  int sent = 0;
  struct mpd_song *song;
  while ((song = mpd_recv_song(mpd.conn)) != nullptr) {
    if (total >= offset && sent < MAX_ELEMENTS_PER_PAGE && !songs.full) {
      json_mark(&songs);
      if (sent > 0) json_put_raw(&songs, ",");
      put_playlist_song(&songs, song);
      if (json_element_fits(&songs)) ++sent;
    }
    mpd_song_free(song);
    ++total;
  }
  // An error that ended the listing stays for the dispatcher.
  char head[24];
  int n = snprintf(head, sizeof head, "%u%s", total, data_head);
  if (!w.full && n <= kept) {
    int length = json_length(&songs);
    memcpy(w.pos, head, (size_t)n);
    memmove(w.pos + n, songs_at, (size_t)length);
    w.pos += n + length;
    *w.pos = '\0';
  }
  json_put_closing(&w, "]}");
  return json_length(&w);
}

int cmd_playlists(const struct cmd_args *a, struct mg_connection *) {
  struct json_reader r;
  json_read_begin(&r, a);
  static const char *const known[] = {"offset"};
  json_read_only(&r, &r.top, known, 1);
  uint32_t offset = json_read_unsigned(&r, &r.top, "offset", false, 0);
  if (!json_read_ok(&r)) return json_read_refusal(&r, mpd.out_buf);
  return put_playlists(mpd.out_buf, offset);
}

int cmd_playlist_songs(const struct cmd_args *a, struct mg_connection *) {
  struct json_reader r;
  json_read_begin(&r, a);
  static const char *const known[] = {"name", "offset"};
  json_read_only(&r, &r.top, known, 2);
  const char *name = json_read_text(&r, &r.top, "name");
  uint32_t offset = json_read_unsigned(&r, &r.top, "offset", false, 0);
  if (!json_read_ok(&r)) return json_read_refusal(&r, mpd.out_buf);
  return put_playlist_songs(mpd.out_buf, name, offset);
}

// A playlist that is not there counts as removed.
static bool remove_if_there(const char *name) {
  if (mpd_run_rm(mpd.conn, name)) return true;
  return mpd_connection_get_error(mpd.conn) == MPD_ERROR_SERVER &&
         mpd_connection_get_server_error(mpd.conn) ==
             MPD_SERVER_ERROR_NO_EXIST &&
         mpd_link_clear_error();
}

// MPD 0.23 saves under a new name only. To replace a playlist, the queue
// is stored under a name of its own first; the old playlist goes, and the
// new copy takes its name, only once that has worked, in one command list
// that no other client sees half done.
static bool save_queue_as(const char *name, bool replace) {
  struct mpd_connection *c = mpd.conn;
  if (mpd_run_save(c, name)) return true;
  if (!replace || mpd_connection_get_error(c) != MPD_ERROR_SERVER ||
      mpd_connection_get_server_error(c) != MPD_SERVER_ERROR_EXIST ||
      !mpd_link_clear_error())
    return false;
  std::string fresh = std::string(name) + ".kelp-saving";
  // A copy that an interrupted save left behind is stale.
  if (!remove_if_there(fresh.c_str()) || !mpd_run_save(c, fresh.c_str()))
    return false;
  return mpd_command_list_begin(c, false) && mpd_send_rm(c, name) &&
         mpd_send_rename(c, fresh.c_str(), name) && mpd_command_list_end(c) &&
         mpd_response_finish(c);
}

// The songs that `filter` finds, appended to `name` in the library's order
// (the album view's). 1 when added, 0 when MPD failed (its error stays),
// -1 when the filter finds nothing.
static int add_found_songs(const char *name,
                           const struct library_filter *filter) {
  std::vector<std::string> uris;
  if (!mpd_library_song_uris(filter, &uris)) return 0;
  if (uris.empty()) return -1;
  struct mpd_connection *c = mpd.conn;
  return mpd_send_for_uris(uris, [&](size_t, const char *uri) {
    return mpd_send_playlist_add(c, name, uri);
  });
}

// What "add" appends: the song or directory "uri", or the songs that the
// filter "find" finds (an album, an artist); one of the two. True for
// "find".
static bool read_add_source(struct json_reader *r, const char **uri,
                            struct library_filter *filter) {
  if (!json_has(&r->top, "find")) {
    *uri = json_read_text(r, &r->top, "uri");
    return false;
  }
  if (json_has(&r->top, "uri"))
    json_read_fail(r, "\"find\" cannot go with \"uri\"");
  else
    library_read_filter(r, "find", filter);
  return true;
}

enum playlist_op { OP_DELETE, OP_RENAME, OP_ADD, OP_REMOVE, OP_SAVE, OP_COUNT };
static const char *const op_names[OP_COUNT] = {"delete", "rename", "add",
                                               "remove", "save"};
// The member each op takes beside "op", "name" and "offset".
static const char *const op_member[OP_COUNT] = {nullptr, "to", "uri", "pos",
                                                "replace"};

int cmd_playlist_edit(const struct cmd_args *a, struct mg_connection *) {
  struct json_reader r;
  json_read_begin(&r, a);
  int op = json_read_choice(&r, &r.top, "op", op_names, OP_COUNT);
  if (op >= 0) {
    const char *known[] = {"op", "name", "offset", op_member[op], "find"};
    int count = op_member[op] == nullptr ? 3 : op == OP_ADD ? 5 : 4;
    json_read_only(&r, &r.top, known, count);
  }
  const char *name = json_read_text(&r, &r.top, "name");
  const char *text = "";
  uint32_t pos = 0;
  bool replace = false;
  bool found = false;
  struct library_filter filter = {};
  switch (op) {
  case OP_RENAME: text = json_read_text(&r, &r.top, "to"); break;
  case OP_ADD: found = read_add_source(&r, &text, &filter); break;
  case OP_REMOVE: pos = json_read_unsigned(&r, &r.top, "pos", true, 0); break;
  case OP_SAVE: replace = json_read_bool(&r, &r.top, "replace"); break;
  default: break;
  }
  uint32_t offset = json_read_unsigned(&r, &r.top, "offset", false, 0);
  if (!json_read_ok(&r)) return json_read_refusal(&r, mpd.out_buf);

  struct mpd_connection *c = mpd.conn;
  switch (op) {
  case OP_DELETE:
    if (!mpd_run_rm(c, name)) return 0;
    break;
  case OP_RENAME:
    if (!mpd_run_rename(c, name, text)) return 0;
    break;
  case OP_ADD:
    if (found) {
      int added = add_found_songs(name, &filter);
      if (added < 0)
        return json_command_error(mpd.out_buf, r.name, "no songs were found");
      if (added == 0) return 0;
    } else if (!mpd_run_playlist_add(c, name, text)) {
      return 0;
    }
    return put_playlist_songs(mpd.out_buf, name, offset);
  case OP_REMOVE:
    if (!mpd_run_playlist_delete(c, name, pos)) return 0;
    return put_playlist_songs(mpd.out_buf, name, offset);
  default:
    if (!save_queue_as(name, replace)) return 0;
    break;
  }
  return put_playlists(mpd.out_buf, offset);
}
