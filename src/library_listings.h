// The library by tag: the values of a tag (album artists, artists, genres,
// composers, dates), the albums, and the songs that a filter finds, each
// sorted as a person expects (collation.h) and sent in pages. A filter is a
// set of exact tag matches; it reaches MPD through libmpdclient's
// constraint functions, which quote every value, so no value can change
// the request. A song without AlbumArtist counts under its Artist, as MPD
// itself counts it.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include <mpd/tag.h>

#define LIBRARY_FILTER_MAX 8

struct library_filter {
  int count;
  enum mpd_tag_type tag[LIBRARY_FILTER_MAX];
  const char *value[LIBRARY_FILTER_MAX]; // "": songs without the tag
};

enum album_sort { ALBUM_SORT_ARTIST, ALBUM_SORT_TITLE, ALBUM_SORT_DATE };

// Each builds one page into `buffer` (OUT_BUF_SIZE bytes), at most 500
// entries from `offset` and as many as fit into the message, and returns
// its length; 0 when MPD refused or the link broke (the error stays on the
// connection for the dispatcher's error rule).
//   {"type":"tags","tag":T,"offset":O,"total":N,"data":[{"value":V},...]}
int mpd_put_library_tags(char *buffer, enum mpd_tag_type tag,
                         const struct library_filter *filter, uint32_t offset);
//   {"type":"albums","offset":O,"total":N,"data":[{"album":A,"artist":R,
//   "date":D},...]}
int mpd_put_library_albums(char *buffer, const struct library_filter *filter,
                           enum album_sort sort, uint32_t offset);
//   {"type":"songs","offset":O,"total":N,"data":[{"type":"song","uri":U,
//   "title":T,"artist":R,"album":A,"duration":S,"disc":D,"track":K},...]}
// ordered by disc, then track (the first number of the tag, 0 without).
int mpd_put_library_songs(char *buffer, const struct library_filter *filter,
                          uint32_t offset);

// The uris of the songs that `filter` finds, in the order of
// mpd_put_library_songs. False when MPD refused or the link broke.
bool mpd_library_song_uris(const struct library_filter *filter,
                           std::vector<std::string> *uris);

// Sends `send(i, uri)` for each of `uris` (an add to the queue or to a
// playlist) in command lists, several when they are long, since MPD bounds
// a list (2 MiB by default). False when MPD refused or the link broke.
bool mpd_send_for_uris(
    const std::vector<std::string> &uris,
    const std::function<bool(size_t i, const char *uri)> &send);
