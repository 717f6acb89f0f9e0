// Song tag accessors and the "state", "outputs", "outputnames" and
// "song_change" messages. The builders read what they need from MPD and
// build; what the push does with the result is the link's business.
#pragma once

#include <stdint.h>

struct mpd_song;

const char *mpd_get_title(const struct mpd_song *song);
const char *mpd_get_artist(const struct mpd_song *song);
const char *mpd_get_album(const struct mpd_song *song);
const char *mpd_get_year(const struct mpd_song *song);

// Build into `buffer` (OUT_BUF_SIZE bytes); return the length, 0 for none.
int mpd_put_outputs(char *buffer, int names);
int mpd_put_current_song(char *buffer);
// Reads MPD's status and builds the "state" message; stores the status's
// song id and queue version in the out-parameters and, when `stopped` is
// given, whether MPD's player is stopped. Returns 0, with the out-parameters
// left alone, when there is no connection or the status cannot be read
// (logged).
int mpd_put_state(char *buffer, int *current_song_id, uint32_t *queue_version,
                  bool *stopped = nullptr);
