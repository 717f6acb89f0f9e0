// The handlers of the library commands: the JSON arguments read through the
// one reader (command_json.h), the listings built by library_listings.
#include "library_commands.h"

#include <stdio.h>

#include <mpd/client.h>

#include "command_json.h"
#include "state.h"

// Turns the JSON arguments of the tag, album and song commands into a filter, an offset and a
// choice of tag or sort, then has library_listings write the page into mpd.out_buf. Each handler
// reads its members one after another and asks the reader once, at the end, whether a problem came
// up; until then the values read may not be used. A refusal goes into the same buffer as a page
// would.
static const char *const tag_names[] = {"AlbumArtist", "Artist", "Genre",
                                        "Composer", "Date"};
// Runs parallel to tag_names: the index found there picks the type here, so "Genre", index 2,
// gives MPD_TAG_GENRE. Change both together.
static const enum mpd_tag_type tag_types[] = {MPD_TAG_ALBUM_ARTIST,
                                              MPD_TAG_ARTIST, MPD_TAG_GENRE,
                                              MPD_TAG_COMPOSER, MPD_TAG_DATE};
#define TAG_COUNT ((int)(sizeof tag_names / sizeof tag_names[0]))

// The index is cast to enum album_sort, so the order must follow that enum's values.
static const char *const sort_names[] = {"artist", "title", "date"};

bool library_read_filter(struct json_reader *r, const char *key,
                         struct library_filter *filter) {
  // Set before any return, so an absent or refused filter leaves no stale count behind.
  filter->count = 0;
  if (!json_has(&r->top, key)) return true;
  struct json_obj o;
  if (!json_read_object(r, &r->top, key, &o)) return false;
  const char *keys[LIBRARY_FILTER_MAX], *values[LIBRARY_FILTER_MAX];
  int n = json_read_text_members(r, &o, keys, values, LIBRARY_FILTER_MAX);
  // A negative n skips the loop and becomes a count of 0 below; json_read_ok then decides the
  // result.
  for (int i = 0; i < n; ++i) {
    enum mpd_tag_type tag = mpd_tag_name_iparse(keys[i]);
    if (tag == MPD_TAG_UNKNOWN) {
      json_read_member_fail(r, &o, keys[i], "is not a tag");
      return false;
    }
    filter->tag[i] = tag;
    filter->value[i] = values[i];
  }
  filter->count = n < 0 ? 0 : n;
  return json_read_ok(r);
}

int cmd_library_tags(const struct cmd_args *a, struct mg_connection *) {
  struct json_reader r;
  json_read_begin(&r, a);
  static const char *const known[] = {"tag", "filter", "offset"};
  json_read_only(&r, &r.top, known, 3);
  int tag = json_read_choice(&r, &r.top, "tag", tag_names, TAG_COUNT);
  struct library_filter filter;
  library_read_filter(&r, "filter", &filter);
  uint32_t offset = json_read_unsigned(&r, &r.top, "offset", false, 0);
  // Must come before tag_types[tag], as a refused "tag" need not have given a valid index.
  if (!json_read_ok(&r)) return json_read_refusal(&r, mpd.out_buf);
  return mpd_put_library_tags(mpd.out_buf, tag_types[tag], &filter, offset);
}

int cmd_library_albums(const struct cmd_args *a, struct mg_connection *) {
  struct json_reader r;
  json_read_begin(&r, a);
  static const char *const known[] = {"filter", "sort", "offset"};
  json_read_only(&r, &r.top, known, 3);
  struct library_filter filter;
  library_read_filter(&r, "filter", &filter);
  // Tested for presence first, so that leaving out "sort" means by artist and is no error.
  int sort = json_has(&r.top, "sort")
                 ? json_read_choice(&r, &r.top, "sort", sort_names, 3)
                 : ALBUM_SORT_ARTIST;
  uint32_t offset = json_read_unsigned(&r, &r.top, "offset", false, 0);
  if (!json_read_ok(&r)) return json_read_refusal(&r, mpd.out_buf);
  return mpd_put_library_albums(mpd.out_buf, &filter, (enum album_sort)sort,
                                offset);
}

int cmd_library_songs(const struct cmd_args *a, struct mg_connection *) {
  struct json_reader r;
  json_read_begin(&r, a);
  static const char *const known[] = {"filter", "offset"};
  json_read_only(&r, &r.top, known, 2);
  struct library_filter filter;
  library_read_filter(&r, "filter", &filter);
  uint32_t offset = json_read_unsigned(&r, &r.top, "offset", false, 0);
  if (!json_read_ok(&r)) return json_read_refusal(&r, mpd.out_buf);
  // The result is 0 when the songs could not be read from MPD.
  return mpd_put_library_songs(mpd.out_buf, &filter, offset);
}
