// The commands with which a page drives MPD, run on the MPD thread. Each
// makes its libmpdclient call on the link and, except for the listings,
// answers nothing: the next push shows every page the effect. MPD's errors
// stay on the connection for the dispatcher's error rule. The dispatcher
// calls a handler only when the text fitted its form, except where a hook
// must run all the same; the hooks themselves run on the loop, asked for
// with command_then_hook.
#include "mpd_commands.h"

#include <stdint.h>

#include <mpd/client.h>

#include "commands.h"
#include "mpd_link.h"
#include "mpd_listings.h"
#include "mpd_messages.h"
#include "state.h"
#include "web/web.h"

// "MPD_API_GET_QUEUE,offset".
int cmd_get_queue(const struct cmd_args *a, struct mg_connection *) {
  return mpd_put_queue(mpd.out_buf, a->number[0]);
}

// "MPD_API_GET_BROWSE,offset,path": the row's hook has run before, also for
// a text that does not fit, so the appliance sees every browse request.
int cmd_get_browse(const struct cmd_args *a, struct mg_connection *) {
  if (!a->fits) return 0;
  return mpd_put_browse(mpd.out_buf, a->text, (uint32_t)a->value_number);
}

int cmd_add_track(const struct cmd_args *a, struct mg_connection *) {
  mpd_run_add(mpd.conn, a->text);
  return 0;
}

int cmd_add_play_track(const struct cmd_args *a, struct mg_connection *) {
  int id = mpd_run_add_id(mpd.conn, a->text);
  if (id == -1) return 0;
  mpd_run_play_id(mpd.conn, (unsigned)id);
  command_then_hook("isolate");
  return 0;
}

int cmd_add_playlist(const struct cmd_args *a, struct mg_connection *) {
  mpd_run_load(mpd.conn, a->text);
  return 0;
}

int cmd_play_track(const struct cmd_args *a, struct mg_connection *) {
  if (a->fits) mpd_run_play_id(mpd.conn, a->number[0]);
  command_then_hook("isolate"); // also when no id was read
  return 0;
}

int cmd_save_queue(const struct cmd_args *a, struct mg_connection *) {
  mpd_run_save(mpd.conn, a->text);
  return 0;
}

int cmd_rm_track(const struct cmd_args *a, struct mg_connection *) {
  mpd_run_delete_id(mpd.conn, a->number[0]);
  return 0;
}

int cmd_rm_range(const struct cmd_args *a, struct mg_connection *) {
  mpd_run_delete_range(mpd.conn, a->number[0], a->number[1]);
  return 0;
}

int cmd_rm_all(const struct cmd_args *, struct mg_connection *) {
  mpd_run_clear(mpd.conn);
  return 0;
}

// The page counts positions from 1; a 0 wraps and MPD refuses it.
int cmd_move_track(const struct cmd_args *a, struct mg_connection *) {
  mpd_run_move(mpd.conn, a->number[0] - 1, a->number[1] - 1);
  return 0;
}

// "MPD_API_SEARCH2,tag,text".
int cmd_search2(const struct cmd_args *a, struct mg_connection *) {
  return mpd_search_any(mpd.out_buf, (int)a->value_number, a->text);
}

int cmd_search(const struct cmd_args *a, struct mg_connection *) {
  return mpd_search(mpd.out_buf, a->text);
}

int cmd_set_volume(const struct cmd_args *a, struct mg_connection *) {
  if (a->number[0] <= 100) mpd_run_set_volume(mpd.conn, a->number[0]);
  return 0;
}

// The playback commands: one MPD call, then the hook the appliance runs
// for it.
typedef bool playback_call(struct mpd_connection *);

static int run_then_hook(playback_call *run, const char *event) {
  run(mpd.conn);
  command_then_hook(event);
  return 0;
}

int cmd_set_pause(const struct cmd_args *, struct mg_connection *) {
  return run_then_hook(mpd_run_toggle_pause, "pause");
}

int cmd_set_play(const struct cmd_args *, struct mg_connection *) {
  return run_then_hook(mpd_run_play, "isolate");
}

int cmd_set_stop(const struct cmd_args *, struct mg_connection *) {
  return run_then_hook(mpd_run_stop, "stop");
}

// "MPD_API_SET_SEEK,id,seconds".
int cmd_set_seek(const struct cmd_args *a, struct mg_connection *) {
  mpd_run_seek_id(mpd.conn, a->number[0], a->number[1]);
  return 0;
}

int cmd_set_next(const struct cmd_args *, struct mg_connection *) {
  return run_then_hook(mpd_run_next, "isolate");
}

int cmd_set_prev(const struct cmd_args *, struct mg_connection *) {
  return run_then_hook(mpd_run_previous, "isolate");
}

int cmd_update_db(const struct cmd_args *, struct mg_connection *) {
  mpd_run_update(mpd.conn, nullptr);
  return 0;
}

// Sends the asking page the output names, and whatever song or queue notice
// it has not seen yet, exactly as a push after a connect would. Pages ask
// for it when they open, so the current state follows at once rather than
// at the next tick.
int cmd_get_outputs(const struct cmd_args *, struct mg_connection *) {
  command_send_outputs();
  return 0;
}

// "MPD_API_TOGGLE_OUTPUT,id,switch".
int cmd_toggle_output(const struct cmd_args *a, struct mg_connection *) {
  if (a->number[1] != 0)
    mpd_run_enable_output(mpd.conn, a->number[0]);
  else
    mpd_run_disable_output(mpd.conn, a->number[0]);
  return 0;
}

// The mode switches: on for any number but 0.
static int run_switch(const struct cmd_args *a,
                      bool (*run)(struct mpd_connection *, bool)) {
  run(mpd.conn, a->number[0] != 0);
  return 0;
}

int cmd_toggle_random(const struct cmd_args *a, struct mg_connection *) {
  return run_switch(a, mpd_run_random);
}

int cmd_toggle_consume(const struct cmd_args *a, struct mg_connection *) {
  return run_switch(a, mpd_run_consume);
}

int cmd_toggle_single(const struct cmd_args *a, struct mg_connection *) {
  return run_switch(a, mpd_run_single);
}

int cmd_toggle_repeat(const struct cmd_args *a, struct mg_connection *) {
  return run_switch(a, mpd_run_repeat);
}

// Crossfade takes the seconds as given, not reduced to a switch.
int cmd_toggle_crossfade(const struct cmd_args *a, struct mg_connection *) {
  mpd_run_crossfade(mpd.conn, a->number[0]);
  return 0;
}
