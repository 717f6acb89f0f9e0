// Song tag accessors and the "outputs", "outputnames" and "song_change"
// messages.
#pragma once

struct mpd_song;

const char *mpd_get_title(const struct mpd_song *song);
const char *mpd_get_artist(const struct mpd_song *song);
const char *mpd_get_album(const struct mpd_song *song);
const char *mpd_get_year(const struct mpd_song *song);

// Build into `buffer` (OUT_BUF_SIZE bytes); return the length, 0 for none.
int mpd_put_outputs(char *buffer, int names);
int mpd_put_current_song(char *buffer);
