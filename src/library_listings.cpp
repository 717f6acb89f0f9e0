// The library listings by tag. MPD cannot sort as a person expects, so each
// listing reads everything its filter finds, sorts it by collation keys and
// renders every entry once as JSON; that rendered listing is kept while
// MPD's library stays as it was, so the next pages cost no MPD request. A
// page is then a copy of at most 500 entries, as many as fit.
#include "library_listings.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <unordered_map>

#include <mpd/client.h>

#include "collation.h"
#include "json_emit.h"
#include "mpd_idle.h"
#include "mpd_messages.h"
#include "state.h"

// Songs are read in windows of this many, so that MPD's answer to one
// request stays far below its output buffer (8 MiB by default), which a
// large library's songs would overflow; MPD then drops the connection.
#define SONG_WINDOW 2000

// What a listing keeps: its entries as JSON elements, back to back, in
// their order, and for the songs their uris.
struct kept_listing {
  std::string request;      // what was asked, filter included
  unsigned long generation; // the library's, 0: nothing kept
  std::string elements;
  std::vector<uint32_t> ends; // end of each element in `elements`
  std::vector<std::string> uris;
};

static struct kept_listing kept;

// One entry being sorted: its keys in order of weight, then the element.
struct sorted_entry {
  std::string key[4];
  std::string element;
  std::string uri;
};

static bool entry_before(const sorted_entry &a, const sorted_entry &b) {
  for (int i = 0; i < 4; ++i) {
    int c = a.key[i].compare(b.key[i]);
    if (c != 0) return c < 0;
  }
  return false;
}

static void keep_sorted(std::vector<sorted_entry> &entries) {
  std::stable_sort(entries.begin(), entries.end(), entry_before);
  kept.elements.clear();
  kept.ends.clear();
  kept.uris.clear();
  for (auto &e : entries) {
    kept.elements += e.element;
    kept.ends.push_back((uint32_t)kept.elements.size());
    if (!e.uri.empty()) kept.uris.push_back(std::move(e.uri));
  }
}

// The identity of a request: its kind and every value that shapes it.
static std::string request_of(const char *kind, int parameter,
                              const struct library_filter *filter) {
  std::string r = kind;
  r += '\0';
  r += std::to_string(parameter);
  for (int i = 0; i < filter->count; ++i) {
    r += '\0';
    r += std::to_string((int)filter->tag[i]);
    r += '\0';
    r += filter->value[i];
  }
  return r;
}

// True when `kept` holds this request's listing from the current library.
static bool still_kept(const std::string &request) {
  unsigned long generation = mpd_idle_library_generation();
  return generation != 0 && kept.generation == generation &&
         kept.request == request;
}

static void mark_kept(std::string &&request, unsigned long generation) {
  kept.request = std::move(request);
  kept.generation = generation;
}

static void forget_kept(void) {
  kept.generation = 0;
  kept.request.clear();
  kept.elements.clear();
  kept.ends.clear();
  kept.uris.clear();
}

// Makes `kept` hold the listing of `request`, reading it with `read` when
// what is kept is another or from an older library. False when MPD refused
// or the link broke (nothing is kept then).
template <typename F> static bool keep(std::string &&request, F read) {
  if (still_kept(request)) return true;
  unsigned long generation = mpd_idle_library_generation();
  forget_kept();
  if (!read()) {
    forget_kept();
    return false;
  }
  mark_kept(std::move(request), generation);
  return true;
}

static bool add_filter(const struct library_filter *filter) {
  for (int i = 0; i < filter->count; ++i)
    if (!mpd_search_add_tag_constraint(mpd.conn, MPD_OPERATOR_DEFAULT,
                                       filter->tag[i], filter->value[i]))
      return false;
  return true;
}

// A request that could not be sent is taken back; its error stays.
static bool committed(bool sent) {
  if (sent) return mpd_search_commit(mpd.conn);
  mpd_search_cancel(mpd.conn);
  return false;
}

// An element built with the JSON writer, as a text of its own.
struct element_writer {
  struct json_writer w;
  char text[64 * 1024]; // more than any element of MPD's texts needs
};

static struct element_writer ew;

static void element_start(void) {
  json_begin(&ew.w, ew.text, (int)sizeof ew.text, 0);
}

static std::string element_done(void) {
  return std::string(ew.text, (size_t)json_length(&ew.w));
}

// The page: the head, then entries from `offset` while they fit, then the
// end. `head` ends with ",\"data\":[".
static int put_page(char *buffer, const char *head, uint32_t offset) {
  struct json_writer w;
  json_begin(&w, buffer, OUT_BUF_SIZE, 8); // "]}" and the NUL
  json_put_raw(&w, head);
  size_t count = kept.ends.size();
  for (size_t i = offset, n = 0; i < count && n < MAX_ELEMENTS_PER_PAGE;
       ++i, ++n) {
    size_t start = i == 0 ? 0 : kept.ends[i - 1];
    size_t length = kept.ends[i] - start;
    size_t separator = n == 0 ? 0 : 1;
    if ((ptrdiff_t)(length + separator) >= w.limit - w.pos) break;
    if (separator) *w.pos++ = ',';
    memcpy(w.pos, kept.elements.data() + start, length);
    w.pos += length;
  }
  json_put_closing(&w, "]}");
  return json_length(&w);
}

static enum mpd_tag_type sort_tag_of(enum mpd_tag_type tag) {
  switch (tag) {
  case MPD_TAG_ARTIST: return MPD_TAG_ARTIST_SORT;
  case MPD_TAG_ALBUM_ARTIST: return MPD_TAG_ALBUM_ARTIST_SORT;
  case MPD_TAG_ALBUM: return MPD_TAG_ALBUM_SORT;
  case MPD_TAG_COMPOSER: return MPD_TAG_COMPOSER_SORT;
  default: return MPD_TAG_UNKNOWN;
  }
}

static bool is_artist(enum mpd_tag_type tag) {
  return tag == MPD_TAG_ARTIST || tag == MPD_TAG_ALBUM_ARTIST;
}

// The key of a value: its sort tag's value where the files carry one, else
// the value itself (for an artist without its leading "The "). MPD gives
// the value itself in place of a sort tag that is absent.
static std::string sort_key_of(const std::string &value,
                               const std::string &sort_value, bool artist) {
  if (!sort_value.empty() && sort_value != value)
    return collation_key(sort_value.c_str(), false);
  return collation_key(value.c_str(), artist);
}

// Reads the answer of a `list` with groups: each line of `tag` is one
// entry, with the group values last given before it. Calls `on_entry` with
// the values by tag; false when the answer ended in an error.
template <typename F>
static bool read_grouped(enum mpd_tag_type tag, F on_entry) {
  std::unordered_map<int, std::string> current;
  struct mpd_pair *pair;
  while ((pair = mpd_recv_pair(mpd.conn)) != nullptr) {
    enum mpd_tag_type t = mpd_tag_name_parse(pair->name);
    if (t == tag)
      on_entry(pair->value, current);
    else if (t != MPD_TAG_UNKNOWN)
      current[(int)t] = pair->value;
    mpd_return_pair(mpd.conn, pair);
  }
  return mpd_connection_get_error(mpd.conn) == MPD_ERROR_SUCCESS &&
         mpd_response_finish(mpd.conn);
}

static const std::string &
group_value(const std::unordered_map<int, std::string> &groups,
            enum mpd_tag_type t) {
  static const std::string none;
  auto it = groups.find((int)t);
  return it == groups.end() ? none : it->second;
}

static bool read_tags(enum mpd_tag_type tag,
                      const struct library_filter *filter) {
  enum mpd_tag_type sort_tag = sort_tag_of(tag);
  bool sent = mpd_search_db_tags(mpd.conn, tag) && add_filter(filter) &&
              (sort_tag == MPD_TAG_UNKNOWN ||
               mpd_search_add_group_tag(mpd.conn, sort_tag));
  if (!committed(sent)) return false;
  std::vector<sorted_entry> entries;
  std::unordered_map<std::string, size_t> seen;
  bool ok = read_grouped(tag, [&](const char *value, const auto &groups) {
    if (!seen.emplace(value, entries.size()).second) return;
    sorted_entry e;
    std::string v = value;
    e.key[0] = sort_key_of(v, group_value(groups, sort_tag), is_artist(tag));
    e.key[1] = v;
    element_start();
    json_put_raw(&ew.w, "{\"value\":");
    json_put_quoted(&ew.w, value);
    json_put_raw(&ew.w, "}");
    e.element = element_done();
    entries.push_back(std::move(e));
  });
  if (!ok) return false;
  keep_sorted(entries);
  return true;
}

int mpd_put_library_tags(char *buffer, enum mpd_tag_type tag,
                         const struct library_filter *filter, uint32_t offset) {
  if (!keep(request_of("tags", (int)tag, filter),
            [&] { return read_tags(tag, filter); }))
    return 0;
  char head[128];
  snprintf(head, sizeof head,
           "{\"type\":\"tags\",\"tag\":\"%s\",\"offset\":%u,\"total\":%zu,"
           "\"data\":[",
           mpd_tag_name(tag), offset, kept.ends.size());
  return put_page(buffer, head, offset);
}

// Albums are told apart by their name and album artist. One that holds
// songs of several dates is listed once, with the earliest.
struct album_entry {
  std::string album, artist, date, artist_key, album_key;
};

static bool read_albums(const struct library_filter *filter,
                        enum album_sort sort) {
  bool sent = mpd_search_db_tags(mpd.conn, MPD_TAG_ALBUM) &&
              add_filter(filter) &&
              mpd_search_add_group_tag(mpd.conn, MPD_TAG_ALBUM_ARTIST) &&
              mpd_search_add_group_tag(mpd.conn, MPD_TAG_ALBUM_ARTIST_SORT) &&
              // Not AlbumSort: MPD sends an album's own name in its place
              // where the files have none, which doubles the longest
              // line, and a name near libmpdclient's line limit (4 KiB)
              // would then fail the whole listing.
              mpd_search_add_group_tag(mpd.conn, MPD_TAG_DATE);
  if (!committed(sent)) return false;
  std::vector<album_entry> albums;
  std::unordered_map<std::string, size_t> seen;
  bool ok =
      read_grouped(MPD_TAG_ALBUM, [&](const char *album, const auto &groups) {
        const std::string &artist = group_value(groups, MPD_TAG_ALBUM_ARTIST);
        const std::string &date = group_value(groups, MPD_TAG_DATE);
        std::string id = std::string(album) + '\0' + artist;
        auto [it, fresh] = seen.emplace(std::move(id), albums.size());
        if (!fresh) {
          std::string &kept_date = albums[it->second].date;
          if (!date.empty() && (kept_date.empty() || date < kept_date))
            kept_date = date;
          return;
        }
        album_entry a;
        a.album = album;
        a.artist = artist;
        a.date = date;
        a.artist_key = sort_key_of(
            artist, group_value(groups, MPD_TAG_ALBUM_ARTIST_SORT), true);
        a.album_key = sort_key_of(a.album, std::string(), false);
        albums.push_back(std::move(a));
      });
  if (!ok) return false;

  std::vector<sorted_entry> entries;
  entries.reserve(albums.size());
  for (auto &a : albums) {
    sorted_entry e;
    // The keys by weight; the texts themselves settle what compares equal.
    switch (sort) {
    case ALBUM_SORT_ARTIST:
      e.key[0] = a.artist_key;
      e.key[1] = a.date;
      e.key[2] = a.album_key;
      break;
    case ALBUM_SORT_TITLE:
      e.key[0] = a.album_key;
      e.key[1] = a.artist_key;
      e.key[2] = a.date;
      break;
    case ALBUM_SORT_DATE:
      e.key[0] = a.date;
      e.key[1] = a.artist_key;
      e.key[2] = a.album_key;
      break;
    }
    e.key[3] = a.album + '\0' + a.artist;
    element_start();
    json_put_raw(&ew.w, "{\"album\":");
    json_put_quoted(&ew.w, a.album.c_str());
    json_put_raw(&ew.w, ",\"artist\":");
    json_put_quoted(&ew.w, a.artist.c_str());
    json_put_raw(&ew.w, ",\"date\":");
    json_put_quoted(&ew.w, a.date.c_str());
    json_put_raw(&ew.w, "}");
    e.element = element_done();
    entries.push_back(std::move(e));
  }
  keep_sorted(entries);
  return true;
}

int mpd_put_library_albums(char *buffer, const struct library_filter *filter,
                           enum album_sort sort, uint32_t offset) {
  if (!keep(request_of("albums", (int)sort, filter),
            [&] { return read_albums(filter, sort); }))
    return 0;
  char head[96];
  snprintf(head, sizeof head,
           "{\"type\":\"albums\",\"offset\":%u,\"total\":%zu,\"data\":[",
           offset, kept.ends.size());
  return put_page(buffer, head, offset);
}

// The first number of a tag like "3/12"; 0 when there is none.
static unsigned long first_number(const struct mpd_song *song,
                                  enum mpd_tag_type tag) {
  const char *text = mpd_song_get_tag(song, tag, 0);
  if (text == nullptr) return 0;
  return strtoul(text, nullptr, 10);
}

// A number as a key that sorts by bytes as the number sorts.
static std::string number_key(unsigned long n) {
  char b[24];
  snprintf(b, sizeof b, "%020lu", n);
  return b;
}

static bool read_songs(const struct library_filter *filter) {
  std::vector<sorted_entry> entries;
  for (unsigned start = 0;; start += SONG_WINDOW) {
    bool sent = mpd_search_db_songs(mpd.conn, true) && add_filter(filter) &&
                mpd_search_add_window(mpd.conn, start, start + SONG_WINDOW);
    if (!committed(sent)) return false;
    unsigned read = 0;
    struct mpd_song *song;
    while ((song = mpd_recv_song(mpd.conn)) != nullptr) {
      sorted_entry e;
      unsigned long disc = first_number(song, MPD_TAG_DISC);
      unsigned long track = first_number(song, MPD_TAG_TRACK);
      e.key[0] = number_key(disc);
      e.key[1] = number_key(track);
      e.uri = mpd_song_get_uri(song);
      element_start();
      json_put_raw(&ew.w, "{\"type\":\"song\",\"uri\":");
      json_put_quoted(&ew.w, e.uri.c_str());
      json_put_raw(&ew.w, ",\"title\":");
      json_put_quoted(&ew.w, mpd_get_title(song));
      json_put_raw(&ew.w, ",\"artist\":");
      json_put_quoted(&ew.w, mpd_get_artist(song));
      json_put_raw(&ew.w, ",\"album\":");
      json_put_quoted(&ew.w, mpd_get_album(song));
      json_put_raw(&ew.w, ",\"duration\":");
      json_put_int(&ew.w, (long)mpd_song_get_duration(song));
      json_put_raw(&ew.w, ",\"disc\":");
      json_put_int(&ew.w, (long)disc);
      json_put_raw(&ew.w, ",\"track\":");
      json_put_int(&ew.w, (long)track);
      json_put_raw(&ew.w, "}");
      e.element = element_done();
      entries.push_back(std::move(e));
      mpd_song_free(song);
      ++read;
    }
    if (mpd_connection_get_error(mpd.conn) != MPD_ERROR_SUCCESS ||
        !mpd_response_finish(mpd.conn))
      return false;
    if (read < SONG_WINDOW) break;
  }
  // Songs of the same disc and track keep MPD's order (a stable sort).
  keep_sorted(entries);
  return true;
}

static bool keep_songs(const struct library_filter *filter) {
  return keep(request_of("songs", 0, filter),
              [&] { return read_songs(filter); });
}

int mpd_put_library_songs(char *buffer, const struct library_filter *filter,
                          uint32_t offset) {
  if (!keep_songs(filter)) return 0;
  char head[96];
  snprintf(head, sizeof head,
           "{\"type\":\"songs\",\"offset\":%u,\"total\":%zu,\"data\":[", offset,
           kept.ends.size());
  return put_page(buffer, head, offset);
}

bool mpd_library_song_uris(const struct library_filter *filter,
                           std::vector<std::string> *uris) {
  if (!keep_songs(filter)) return false;
  *uris = kept.uris;
  return true;
}
