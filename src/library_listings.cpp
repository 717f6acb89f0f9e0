// The library listings by tag. MPD cannot sort as a person expects, so each
// listing reads everything its filter finds into one block of texts, with
// collation keys made once per distinct value, and orders it. The listing
// is kept while MPD's library stays as it was, so that the next pages cost
// no MPD request. The first page asked of a listing read anew orders only
// the entries that page shows (a partial sort), so that its answer waits
// for no more than that; the next page asked orders the whole listing once.
// A page renders at most 500 entries, as many as fit.
#include "library_listings.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string_view>

#include <mpd/client.h>

#include "collation.h"
#include "json_emit.h"
#include "mpd_idle.h"
#include "mpd_listings.h"
#include "mpd_messages.h"
#include "state.h"

// Songs are read in windows of this many, so that MPD's answer to one
// request stays far below its output buffer (8 MiB by default), which a
// large library's songs would overflow; MPD then drops the connection.
#define SONG_WINDOW 2000

namespace {

// A text in the listing's block of texts, a NUL after it; or a key in its
// block of keys.
struct span {
  uint32_t at, size;
};

constexpr uint32_t NO_KEY = UINT32_MAX; // a key not made yet

enum listing_kind { LISTING_TAGS, LISTING_ALBUMS, LISTING_SONGS };

// One entry. Tags: text[0] the value, key[0] its key. Albums: text[0..2]
// album, artist and date, key[0] the artist's, key[1] the album's (made
// when a comparison first needs it). Songs: text[0..3] uri, title, artist
// and album, with disc, track and duration.
struct row {
  span text[4];
  span key[2];
  unsigned long disc, track;
  unsigned duration;
};

// What a listing keeps.
struct kept_listing {
  std::string request;      // what was asked, filter included
  unsigned long generation; // the library's, 0: nothing kept
  enum listing_kind kind;
  enum album_sort sort;
  std::string texts, keys;
  std::vector<row> rows;       // in MPD's order
  std::vector<uint32_t> order; // rows by index, in the listing's order
  // Only [from, to) of `order` is in place after the first page; the whole
  // of it once `complete`.
  size_t from, to;
  bool complete;
};

kept_listing kept;

span add_text(const char *text, size_t length) {
  span s = {(uint32_t)kept.texts.size(), (uint32_t)length};
  kept.texts.append(text, length);
  kept.texts.push_back('\0');
  return s;
}

span add_text(const char *text) { return add_text(text, strlen(text)); }

const char *text_of(span s) { return kept.texts.data() + s.at; }

std::string_view view_of(span s) { return {text_of(s), s.size}; }

span add_key(const char *text, size_t length, bool artist) {
  span s = {(uint32_t)kept.keys.size(), 0};
  collation_key_append(&kept.keys, text, length, artist);
  s.size = (uint32_t)(kept.keys.size() - s.at);
  return s;
}

// The key of a value: its sort tag's value where the files carry one, else
// the value itself (for an artist without its leading "The "). MPD gives
// the value itself in place of a sort tag that is absent.
span key_of(std::string_view value, const std::string &sort_value,
            bool artist) {
  if (!sort_value.empty() && sort_value != value)
    return add_key(sort_value.data(), sort_value.size(), false);
  return add_key(value.data(), value.size(), artist);
}

int compare_views(std::string_view a, std::string_view b) {
  return a.compare(b);
}

int compare_keys(span a, span b) {
  std::string_view keys = kept.keys;
  return keys.substr(a.at, a.size).compare(keys.substr(b.at, b.size));
}

span album_key(row &r) {
  if (r.key[1].at == NO_KEY)
    r.key[1] = add_key(text_of(r.text[0]), r.text[0].size, false);
  return r.key[1];
}

// The listing's order: the keys by weight, then the texts themselves, then
// MPD's order, so that no two entries compare equal and a partial sort
// puts each entry where the whole sort would.
bool before(uint32_t x, uint32_t y) {
  row &a = kept.rows[x], &b = kept.rows[y];
  int c = 0;
  switch (kept.kind) {
  case LISTING_TAGS:
    c = compare_keys(a.key[0], b.key[0]);
    if (c == 0) c = compare_views(view_of(a.text[0]), view_of(b.text[0]));
    break;
  case LISTING_ALBUMS: {
    auto artists = [&] { return compare_keys(a.key[0], b.key[0]); };
    auto dates = [&] {
      return compare_views(view_of(a.text[2]), view_of(b.text[2]));
    };
    auto albums = [&] {
      span ka = album_key(a), kb = album_key(b);
      return compare_keys(ka, kb);
    };
    switch (kept.sort) {
    case ALBUM_SORT_ARTIST:
      c = artists();
      if (c == 0) c = dates();
      if (c == 0) c = albums();
      break;
    case ALBUM_SORT_TITLE:
      c = albums();
      if (c == 0) c = artists();
      if (c == 0) c = dates();
      break;
    case ALBUM_SORT_DATE:
      c = dates();
      if (c == 0) c = artists();
      if (c == 0) c = albums();
      break;
    }
    if (c == 0) c = compare_views(view_of(a.text[0]), view_of(b.text[0]));
    if (c == 0) c = compare_views(view_of(a.text[1]), view_of(b.text[1]));
    break;
  }
  case LISTING_SONGS:
    if (a.disc != b.disc) return a.disc < b.disc;
    if (a.track != b.track) return a.track < b.track;
    break;
  }
  return c != 0 ? c < 0 : x < y;
}

// Puts the entries [offset, offset + count) of the listing in place.
void order_entries(size_t offset, size_t count) {
  size_t n = kept.order.size();
  size_t end = std::min(n, offset + count);
  if (kept.complete || offset >= end || (offset >= kept.from && end <= kept.to))
    return;
  auto first = kept.order.begin(), last = kept.order.end();
  if (kept.to == 0 && (offset > 0 || end < n)) {
    // The first page of a listing read anew: only what it shows.
    if (offset > 0) std::nth_element(first, first + offset, last, before);
    if (end < n) std::nth_element(first + offset, first + end, last, before);
    std::sort(first + offset, first + end, before);
    kept.from = offset;
    kept.to = end;
    return;
  }
  std::sort(first, last, before);
  kept.complete = true;
}

// The room of a listing is kept for the next one, unless it grew large
// (all songs of a large library, say): a Pi has no memory to spare.
constexpr size_t KEPT_ROOM = 4 << 20;

template <typename T> void clear_room(T &v) {
  v.clear();
  if (v.capacity() * sizeof v[0] > KEPT_ROOM) v.shrink_to_fit();
}

void forget_kept(void) {
  kept.generation = 0;
  kept.request.clear();
  clear_room(kept.texts);
  clear_room(kept.keys);
  clear_room(kept.rows);
  clear_room(kept.order);
  kept.from = kept.to = 0;
  kept.complete = false;
}

// The identity of a request: its kind and every value that shapes it.
std::string request_of(const char *kind, int parameter,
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

// Makes `kept` hold the listing of `request`, reading it with `read` when
// what is kept is another or from an older library. False when MPD refused
// or the link broke (nothing is kept then).
bool keep(std::string &&request, enum listing_kind kind,
          const std::function<bool()> &read) {
  unsigned long generation = mpd_idle_library_generation();
  if (generation != 0 && kept.generation == generation &&
      kept.request == request)
    return true;
  forget_kept();
  kept.kind = kind;
  if (!read()) {
    forget_kept();
    return false;
  }
  kept.order.resize(kept.rows.size());
  for (size_t i = 0; i < kept.order.size(); ++i)
    kept.order[i] = (uint32_t)i;
  kept.request = std::move(request);
  kept.generation = generation;
  return true;
}

bool add_filter(const struct library_filter *filter) {
  for (int i = 0; i < filter->count; ++i)
    if (!mpd_search_add_tag_constraint(mpd.conn, MPD_OPERATOR_DEFAULT,
                                       filter->tag[i], filter->value[i]))
      return false;
  return true;
}

// A request that could not be sent is taken back; its error stays. The
// answers are long: they are acknowledged at once (mpd_listings.h).
bool committed(bool sent) {
  if (!sent) {
    mpd_search_cancel(mpd.conn);
    return false;
  }
  if (!mpd_search_commit(mpd.conn)) return false;
  mpd_ack_answer_at_once();
  return true;
}

// The rows told apart by their first `fields` texts, for the listings whose
// entries MPD may send more than once: an open-addressing table of row
// indices (a node per row would cost more than the rest of the reading).
class row_set {
public:
  explicit row_set(int fields) : fields_(fields), slots_(1024, EMPTY) {}

  // The row already there with the texts of row `index`, or `index` itself
  // after adding it.
  uint32_t insert(uint32_t index) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    size_t h = hash(index), mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      if (slots_[i] == EMPTY) {
        slots_[i] = index;
        hashes_.resize(std::max(hashes_.size(), (size_t)index + 1));
        hashes_[index] = h;
        ++count_;
        return index;
      }
      if (hashes_[slots_[i]] == h && same(slots_[i], index)) return slots_[i];
    }
  }

private:
  static constexpr uint32_t EMPTY = UINT32_MAX;

  size_t hash(uint32_t index) const {
    size_t h = 0;
    for (int f = 0; f < fields_; ++f)
      h = h * 31 +
          std::hash<std::string_view>()(view_of(kept.rows[index].text[f]));
    return h;
  }
  bool same(uint32_t x, uint32_t y) const {
    for (int f = 0; f < fields_; ++f)
      if (view_of(kept.rows[x].text[f]) != view_of(kept.rows[y].text[f]))
        return false;
    return true;
  }
  void grow() {
    std::vector<uint32_t> old(slots_.size() * 2, EMPTY);
    old.swap(slots_);
    size_t mask = slots_.size() - 1;
    for (uint32_t index : old) {
      if (index == EMPTY) continue;
      size_t i = hashes_[index] & mask;
      while (slots_[i] != EMPTY)
        i = (i + 1) & mask;
      slots_[i] = index;
    }
  }

  int fields_;
  size_t count_ = 0;
  std::vector<uint32_t> slots_;
  std::vector<size_t> hashes_; // by row index
};

// Reads the answer of a `list` with groups: each line of `tag` is one
// entry, with the values of `groups` last given before it. Calls
// `on_entry` with the entry's value and the group values in the order of
// `groups`; false when the answer ended in an error.
template <typename F>
bool read_grouped(enum mpd_tag_type tag,
                  const std::vector<enum mpd_tag_type> &groups, F on_entry) {
  const char *name = mpd_tag_name(tag);
  std::vector<const char *> group_names;
  for (enum mpd_tag_type g : groups)
    group_names.push_back(mpd_tag_name(g));
  std::vector<std::string> current(groups.size());
  struct mpd_pair *pair;
  while ((pair = mpd_recv_pair(mpd.conn)) != nullptr) {
    if (strcasecmp(pair->name, name) == 0) {
      on_entry(pair->value, current);
    } else {
      for (size_t g = 0; g < groups.size(); ++g)
        if (strcasecmp(pair->name, group_names[g]) == 0) {
          current[g] = pair->value;
          break;
        }
    }
    mpd_return_pair(mpd.conn, pair);
  }
  return mpd_connection_get_error(mpd.conn) == MPD_ERROR_SUCCESS &&
         mpd_response_finish(mpd.conn);
}

enum mpd_tag_type sort_tag_of(enum mpd_tag_type tag) {
  switch (tag) {
  case MPD_TAG_ARTIST: return MPD_TAG_ARTIST_SORT;
  case MPD_TAG_ALBUM_ARTIST: return MPD_TAG_ALBUM_ARTIST_SORT;
  case MPD_TAG_ALBUM: return MPD_TAG_ALBUM_SORT;
  case MPD_TAG_COMPOSER: return MPD_TAG_COMPOSER_SORT;
  default: return MPD_TAG_UNKNOWN;
  }
}

bool is_artist(enum mpd_tag_type tag) {
  return tag == MPD_TAG_ARTIST || tag == MPD_TAG_ALBUM_ARTIST;
}

bool read_tags(enum mpd_tag_type tag, const struct library_filter *filter) {
  enum mpd_tag_type sort_tag = sort_tag_of(tag);
  bool grouped = sort_tag != MPD_TAG_UNKNOWN;
  bool sent = mpd_search_db_tags(mpd.conn, tag) && add_filter(filter) &&
              (!grouped || mpd_search_add_group_tag(mpd.conn, sort_tag));
  if (!committed(sent)) return false;
  std::vector<enum mpd_tag_type> groups;
  if (grouped) groups.push_back(sort_tag);
  // MPD sends each value once for each of its sort values; the first
  // counts.
  row_set seen(1);
  static const std::string no_sort;
  return read_grouped(tag, groups, [&](const char *value, const auto &current) {
    size_t mark = kept.texts.size();
    row r{};
    r.text[0] = add_text(value);
    uint32_t index = (uint32_t)kept.rows.size();
    kept.rows.push_back(r);
    if (grouped && seen.insert(index) != index) {
      kept.rows.pop_back();
      kept.texts.resize(mark);
      return;
    }
    kept.rows.back().key[0] = key_of(
        view_of(r.text[0]), grouped ? current[0] : no_sort, is_artist(tag));
  });
}

// Albums are told apart by their name and album artist. One that holds
// songs of several dates is listed once, with the earliest.
bool read_albums(const struct library_filter *filter) {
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
  row_set seen(2);
  // MPD sends the albums grouped by their artist: an artist's key is made
  // once for the albums that follow one another.
  std::string last_artist, last_sort;
  span last_key = {NO_KEY, 0};
  return read_grouped(
      MPD_TAG_ALBUM,
      {MPD_TAG_ALBUM_ARTIST, MPD_TAG_ALBUM_ARTIST_SORT, MPD_TAG_DATE},
      [&](const char *album, const auto &current) {
        const std::string &artist = current[0], &sort = current[1],
                          &date = current[2];
        size_t mark = kept.texts.size();
        row r{};
        r.text[0] = add_text(album);
        r.text[1] = add_text(artist.data(), artist.size());
        uint32_t index = (uint32_t)kept.rows.size();
        kept.rows.push_back(r);
        uint32_t first = seen.insert(index);
        if (first != index) {
          kept.rows.pop_back();
          kept.texts.resize(mark);
          span &kept_date = kept.rows[first].text[2];
          if (!date.empty() &&
              (kept_date.size == 0 || date < view_of(kept_date)))
            kept_date = add_text(date.data(), date.size());
          return;
        }
        row &added = kept.rows.back();
        added.text[2] = add_text(date.data(), date.size());
        if (last_key.at == NO_KEY || artist != last_artist ||
            sort != last_sort) {
          last_key = key_of(artist, sort, true);
          last_artist = artist;
          last_sort = sort;
        }
        added.key[0] = last_key;
        added.key[1] = {NO_KEY, 0};
      });
}

// The first number of a tag like "3/12"; 0 when there is none.
unsigned long first_number(const struct mpd_song *song, enum mpd_tag_type tag) {
  const char *text = mpd_song_get_tag(song, tag, 0);
  if (text == nullptr) return 0;
  return strtoul(text, nullptr, 10);
}

bool read_songs(const struct library_filter *filter) {
  for (unsigned start = 0;; start += SONG_WINDOW) {
    bool sent = mpd_search_db_songs(mpd.conn, true) && add_filter(filter) &&
                mpd_search_add_window(mpd.conn, start, start + SONG_WINDOW);
    if (!committed(sent)) return false;
    unsigned read = 0;
    struct mpd_song *song;
    while ((song = mpd_recv_song(mpd.conn)) != nullptr) {
      row r{};
      r.disc = first_number(song, MPD_TAG_DISC);
      r.track = first_number(song, MPD_TAG_TRACK);
      r.duration = mpd_song_get_duration(song);
      r.text[0] = add_text(mpd_song_get_uri(song));
      r.text[1] = add_text(mpd_get_title(song));
      r.text[2] = add_text(mpd_get_artist(song));
      r.text[3] = add_text(mpd_get_album(song));
      kept.rows.push_back(r);
      mpd_song_free(song);
      ++read;
    }
    if (mpd_connection_get_error(mpd.conn) != MPD_ERROR_SUCCESS ||
        !mpd_response_finish(mpd.conn))
      return false;
    if (read < SONG_WINDOW) return true;
  }
}

// One entry as JSON, written with the JSON writer as a text of its own.
struct element_writer {
  struct json_writer w;
  char text[64 * 1024]; // more than any element of MPD's texts needs
};

element_writer ew;

// The members of an entry's texts by kind, each with what precedes it.
const char *const members[][4] = {
    {"{\"value\":"},
    {"{\"album\":", ",\"artist\":", ",\"date\":"},
    {"{\"type\":\"song\",\"uri\":", ",\"title\":", ",\"artist\":",
     ",\"album\":"},
};

void render(const row &r) {
  struct json_writer *w = &ew.w;
  json_begin(w, ew.text, (int)sizeof ew.text, 0);
  for (int f = 0; f < 4 && members[kept.kind][f] != nullptr; ++f) {
    json_put_raw(w, members[kept.kind][f]);
    json_put_quoted(w, text_of(r.text[f]));
  }
  if (kept.kind == LISTING_SONGS) {
    json_put_raw(w, ",\"duration\":");
    json_put_int(w, (long)r.duration);
    json_put_raw(w, ",\"disc\":");
    json_put_int(w, (long)r.disc);
    json_put_raw(w, ",\"track\":");
    json_put_int(w, (long)r.track);
  }
  json_put_raw(w, "}");
}

// The page: the head, then entries from `offset` while they fit, then the
// end. `head` ends with ",\"data\":[".
int put_page(char *buffer, const char *head, uint32_t offset) {
  order_entries(offset, MAX_ELEMENTS_PER_PAGE);
  struct json_writer w;
  json_begin(&w, buffer, OUT_BUF_SIZE, 8); // "]}" and the NUL
  json_put_raw(&w, head);
  size_t count = kept.order.size();
  for (size_t i = offset, n = 0; i < count && n < MAX_ELEMENTS_PER_PAGE;
       ++i, ++n) {
    render(kept.rows[kept.order[i]]);
    size_t length = (size_t)json_length(&ew.w);
    size_t separator = n == 0 ? 0 : 1;
    if ((ptrdiff_t)(length + separator) >= w.limit - w.pos) break;
    if (separator) *w.pos++ = ',';
    memcpy(w.pos, ew.text, length);
    w.pos += length;
  }
  json_put_closing(&w, "]}");
  return json_length(&w);
}

bool keep_songs(const struct library_filter *filter) {
  return keep(request_of("songs", 0, filter), LISTING_SONGS,
              [&] { return read_songs(filter); });
}

} // namespace

int mpd_put_library_tags(char *buffer, enum mpd_tag_type tag,
                         const struct library_filter *filter, uint32_t offset) {
  if (!keep(request_of("tags", (int)tag, filter), LISTING_TAGS,
            [&] { return read_tags(tag, filter); }))
    return 0;
  char head[128];
  snprintf(head, sizeof head,
           "{\"type\":\"tags\",\"tag\":\"%s\",\"offset\":%u,\"total\":%zu,"
           "\"data\":[",
           mpd_tag_name(tag), offset, kept.rows.size());
  return put_page(buffer, head, offset);
}

int mpd_put_library_albums(char *buffer, const struct library_filter *filter,
                           enum album_sort sort, uint32_t offset) {
  if (!keep(request_of("albums", (int)sort, filter), LISTING_ALBUMS, [&] {
        kept.sort = sort;
        return read_albums(filter);
      }))
    return 0;
  char head[96];
  snprintf(head, sizeof head,
           "{\"type\":\"albums\",\"offset\":%u,\"total\":%zu,\"data\":[",
           offset, kept.rows.size());
  return put_page(buffer, head, offset);
}

int mpd_put_library_songs(char *buffer, const struct library_filter *filter,
                          uint32_t offset) {
  if (!keep_songs(filter)) return 0;
  char head[96];
  snprintf(head, sizeof head,
           "{\"type\":\"songs\",\"offset\":%u,\"total\":%zu,\"data\":[", offset,
           kept.rows.size());
  return put_page(buffer, head, offset);
}

bool mpd_library_song_uris(const struct library_filter *filter,
                           std::vector<std::string> *uris) {
  if (!keep_songs(filter)) return false;
  order_entries(0, kept.order.size());
  uris->clear();
  uris->reserve(kept.order.size());
  for (uint32_t i : kept.order)
    uris->emplace_back(view_of(kept.rows[i].text[0]));
  return true;
}

// Songs a command list carries at most.
static const size_t SENDS_PER_LIST = 1000;

bool mpd_send_for_uris(
    const std::vector<std::string> &uris,
    const std::function<bool(size_t i, const char *uri)> &send) {
  struct mpd_connection *c = mpd.conn;
  for (size_t first = 0; first < uris.size(); first += SENDS_PER_LIST) {
    size_t end = std::min(uris.size(), first + SENDS_PER_LIST);
    if (!mpd_command_list_begin(c, false)) return false;
    for (size_t i = first; i < end; ++i)
      if (!send(i, uris[i].c_str())) return false;
    if (!mpd_command_list_end(c) || !mpd_response_finish(c)) return false;
  }
  return true;
}
