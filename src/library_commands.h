// The library by tag, for the artist, album and genre views.
//
//   MPD_API_LIBRARY_TAGS,{"tag": T, "filter": {...}, "offset": O}
//     T one of AlbumArtist, Artist, Genre, Composer, Date
//     -> {"type":"tags","tag":T,"offset":O,"total":N,"data":[
//          {"value":"..."},...]}
//   MPD_API_LIBRARY_ALBUMS,{"filter": {...}, "sort": S, "offset": O}
//     S one of artist (the default), title, date
//     -> {"type":"albums","offset":O,"total":N,"data":[
//          {"album":"...","artist":"...","date":"..."},...]}
//   MPD_API_LIBRARY_SONGS,{"filter": {...}, "offset": O}
//     -> {"type":"songs","offset":O,"total":N,"data":[
//          {"type":"song","uri":"...","title":"...","artist":"...",
//           "album":"...","duration":D,"disc":K,"track":K},...]}
//
// A filter is an object of exact tag matches, e.g. {"AlbumArtist": "X",
// "Album": "Y"}, at most 8 tags named as MPD names them (any letter case);
// an empty value matches the songs without that tag; it may be left out or
// empty ({}): everything. A song without AlbumArtist counts under its
// Artist. The values are sorted as a person expects (collation.h): case
// and accents ignored, an artist's leading "The " passed over, the *Sort
// tags used where the files carry them (AlbumSort excepted:
// library_listings.cpp); the albums by artist (then date, then title), by
// title, or by date; the songs by disc, then track (the first number of the
// tag, 0 without), as JSON numbers.
//
// "offset" is optional (0). A page holds at most 500 entries and at most
// 102400 bytes; N counts them all, and the next page starts at offset + the
// number of entries sent. Malformed texts get a named error
// (command_json.h): "tag" must be AlbumArtist, Artist, Genre, Composer or
// Date; "sort" must be artist, title or date; "filter" must be an object;
// "filter.X" is not a tag; "filter.Album" must be a string; "filter" has
// more than 8 tags.
#pragma once

#include "command_args.h"
#include "library_listings.h"

command_handler cmd_library_tags;
command_handler cmd_library_albums;
command_handler cmd_library_songs;

// Reads the filter in the member `key` of the top object into `filter`
// (whose values point into the arguments); an absent member is the empty
// filter. False on a problem, which the reader keeps.
struct json_reader;
bool library_read_filter(struct json_reader *r, const char *key,
                         struct library_filter *filter);
