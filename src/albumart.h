// GET /albumart?uri=<percent-encoded song uri>: the song's cover picture,
// read through MPD (the picture embedded in the song file first, else the
// cover file of its directory) and kept in the picture cache.
#pragma once

#include <stddef.h>

struct mg_connection;

enum {
  ALBUMART_MAX_URI = 2048,                // longer uris are refused (400)
  ALBUMART_MAX_PICTURE = 3 * 1024 * 1024, // larger pictures are not served
};

// What albumart_song_uri found.
enum albumart_uri {
  ALBUMART_URI_OK = 0,
  ALBUMART_URI_BAD = 1,     // missing, empty, too long or badly encoded: 400
  ALBUMART_URI_REFUSED = 2, // not a song of the music directory: 404
};

// Reads the "uri" parameter of the raw query string (nullptr: none) into
// `out` (`size` bytes, ALBUMART_MAX_URI + 1 suffice), percent-decoded ("+"
// stays "+"). Refused: a NUL or other control character (a line feed would
// end MPD's command line), a leading "/", a ".." segment (MPD's albumart
// would follow it out of the music directory), or a "://" (MPD would fetch
// a remote stream for it).
enum albumart_uri albumart_song_uri(const char *query_string, char *out,
                                    size_t size);

// The content type to send for a picture: MPD's type when it is an image
// type that browsers only ever show as a picture, else one found from the
// picture's first bytes (JPEG, PNG, GIF, WebP), else
// "application/octet-stream".
const char *albumart_picture_type(const unsigned char *data, size_t len,
                                  const char *mpd_type);

// Starts the picture workers that answer the requests, for the MPD of the
// state record (call after the options are read). Returns 0 or -1.
struct mg_server;
int albumart_start(struct mg_server *server);
// Stops them; call before the web server is destroyed.
void albumart_stop(void);

// Answers the request on `conn` (always returns 1): at once when the
// request is malformed or refused, else later, once a worker has the
// picture. Forms: uri=<song uri>, or artist=<album artist>&album=<album>
// for one song of that album; either with size=<96|192|384|768> for a
// JPEG thumbnail of that size on its longer side.
int albumart_request(struct mg_connection *conn);
