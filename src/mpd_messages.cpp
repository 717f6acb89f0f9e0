// Song tag accessors shared by every listing, and the "state", "outputs",
// "outputnames" and "song_change" messages.
#include "mpd_messages.h"

#include <mpd/client.h>
#include <stdio.h>
#include <string.h>

#include "json_emit.h"
#include "state.h"
#include "text_check.h"

// Turns MPD's answers on the shared connection mpd.conn into JSON messages in a caller's buffer of
// OUT_BUF_SIZE bytes, and supplies the tag texts they show. The message builders return the length
// written, with 0 meaning there is nothing to send, whether the link is down, MPD failed or no
// song is current. The tag getters never return null: a missing tag reads as "-", a missing title
// as the end of the song's URI. Their texts can point into the song, so it must outlive their use.
static const char *tag_or_dash(const struct mpd_song *song,
                               enum mpd_tag_type tag) {
  const char *value = mpd_song_get_tag(song, tag, 0);
  return value != nullptr ? value : "-";
}

// The last path component of the URI as POSIX basename gives it. When the
// URI ends in slashes the component is copied out, because the URI itself
// must stay as MPD gave it (the listings also send it).
const char *mpd_get_title(const struct mpd_song *song) {
  const char *title = mpd_song_get_tag(song, MPD_TAG_TITLE, 0);
  if (title != nullptr) return title;

  // Shared by all calls: a later title taken from a URI ending in slashes overwrites the text
  // returned here.
  static char component[4096];
  const char *uri = mpd_song_get_uri(song);
  size_t len = strlen(uri);
  // Stopping at length 1 keeps a URI made only of slashes as "/" instead of emptying it.
  while (len > 1 && uri[len - 1] == '/')
    len--;
  if (len == 0) return ".";
  if (len == 1 && uri[0] == '/') return "/";
  size_t start = len;
  while (start > 0 && uri[start - 1] != '/')
    start--;
  // With no trailing slash the component already ends at the URI's own NUL and needs no copy. For
  // "a/b//", len drops from 5 to 3 and start to 2, uri[3] is a slash, and "b" is copied out.
  if (uri[len] == '\0') return uri + start;
  size_t n = len - start;
  if (n > sizeof component - 1) n = sizeof component - 1;
  memcpy(component, uri + start, n);
  component[n] = '\0';
  return component;
}

const char *mpd_get_artist(const struct mpd_song *song) {
  return tag_or_dash(song, MPD_TAG_ARTIST);
}

// Songs without an album all give "-", so the listings gather neighbouring ones under a single
// header.
const char *mpd_get_album(const struct mpd_song *song) {
  return tag_or_dash(song, MPD_TAG_ALBUM);
}

// The date tag comes back whole: "1999-05-01" is not cut to its year.
const char *mpd_get_year(const struct mpd_song *song) {
  return tag_or_dash(song, MPD_TAG_DATE);
}

// Nonzero `names` maps each output id to its name, zero maps it to 1 or 0 for enabled.
int mpd_put_outputs(char *buffer, int names) {
  if (mpd.conn == nullptr) return 0;
  struct json_writer w;
  json_begin(&w, buffer, OUT_BUF_SIZE, 0);
  json_put_raw(&w, names ? "{\"type\":\"outputnames\", \"data\":{"
                         : "{\"type\":\"outputs\", \"data\":{");

  mpd_send_outputs(mpd.conn); // a failure shows at the response's end
  struct mpd_output *output;
  int first = 1;
  while ((output = mpd_recv_output(mpd.conn)) != nullptr) {
    if (!first) json_put_raw(&w, ",");
    first = 0;
    json_put_raw(&w, " \"");
    json_put_int(&w, (long)mpd_output_get_id(output));
    json_put_raw(&w, "\":");
    if (names) {
      json_put_quoted(&w, mpd_output_get_name(output));
    } else {
      json_put_int(&w, mpd_output_get_enabled(output) ? 1 : 0);
    }
    mpd_output_free(output);
  }

  // Only here is it known whether the list arrived whole. On failure the part already in the
  // buffer is given up by returning 0.
  if (!mpd_response_finish(mpd.conn)) {
    fprintf(stderr, "MPD outputs: %s\n",
            log_safe(mpd_connection_get_error_message(mpd.conn)).c_str());
    mpd_connection_clear_error(mpd.conn);
    return 0;
  }
  json_put_raw(&w, " }}");
  return json_length(&w);
}

int mpd_put_current_song(char *buffer) {
  if (mpd.conn == nullptr) return 0;
  struct mpd_song *song = mpd_run_current_song(mpd.conn);
  // Null means either no current song or a failed request; an error is left on the connection.
  if (song == nullptr) return 0;

  struct json_writer w;
  json_begin(&w, buffer, OUT_BUF_SIZE, 0);
  json_put_raw(&w, "{\"type\": \"song_change\", \"data\":{\"pos\":");
  json_put_int(&w, (long)mpd_song_get_pos(song));
  json_put_raw(&w, ",\"title\":");
  json_put_quoted(&w, mpd_get_title(song));
  json_put_raw(&w, ",\"uri\":");
  json_put_quoted(&w, mpd_song_get_uri(song));
  json_put_raw(&w, ",\"artist\":");
  json_put_quoted(&w, mpd_get_artist(song));
  json_put_raw(&w, ",\"album\":");
  json_put_quoted(&w, mpd_get_album(song));
  json_put_raw(&w, "}}");

  // Freed only after the last text is written, as title, artist and album may point into the song.
  mpd_song_free(song);
  mpd_response_finish(mpd.conn);
  return json_length(&w);
}

// The id, queue version and `stopped` are set only once a status has arrived; on the earlier
// returns of 0 they keep the caller's values. `stopped` may be null.
int mpd_put_state(char *buffer, int *current_song_id, uint32_t *queue_version,
                  bool *stopped) {
  if (mpd.conn == nullptr) return 0;
  struct mpd_status *status = mpd_run_status(mpd.conn);
  if (status == nullptr) {
    fprintf(stderr, "MPD mpd_run_status: %s\n",
            log_safe(mpd_connection_get_error_message(mpd.conn)).c_str());
    return 0;
  }

  int len = snprintf(
      buffer, OUT_BUF_SIZE,
      "{\"type\":\"state\", \"data\":{ \"state\":%d, \"volume\":%d, "
      "\"repeat\":%d, \"single\":%d, \"crossfade\":%d, \"consume\":%d, "
      "\"random\":%d,  \"songpos\": %d, \"elapsedTime\": %d, "
      "\"totalTime\":%d,  \"currentsongid\": %d}}",
      (int)mpd_status_get_state(status), mpd_status_get_volume(status),
      (int)mpd_status_get_repeat(status), (int)mpd_status_get_single(status),
      (int)mpd_status_get_crossfade(status),
      (int)mpd_status_get_consume(status), (int)mpd_status_get_random(status),
      mpd_status_get_song_pos(status), (int)mpd_status_get_elapsed_time(status),
      (int)mpd_status_get_total_time(status), mpd_status_get_song_id(status));

  *current_song_id = mpd_status_get_song_id(status);
  *queue_version = mpd_status_get_queue_version(status);
  if (stopped != nullptr)
    *stopped = mpd_status_get_state(status) == MPD_STATE_STOP;
  mpd_status_free(status);
  if (len < 0) return 0;
  // snprintf returns the length the full text would have had, so a cut message is reported as the
  // OUT_BUF_SIZE - 1 bytes really stored.
  return len < OUT_BUF_SIZE ? len : OUT_BUF_SIZE - 1;
}
