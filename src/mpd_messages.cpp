// STUB: replaced by the tag accessors and output/song messages.
#include "mpd_messages.h"
const char *mpd_get_title(const struct mpd_song *) { return "-"; }
const char *mpd_get_artist(const struct mpd_song *) { return "-"; }
const char *mpd_get_album(const struct mpd_song *) { return "-"; }
const char *mpd_get_year(const struct mpd_song *) { return "-"; }
int mpd_put_outputs(char *, int) { return 0; }
int mpd_put_current_song(char *) { return 0; }
