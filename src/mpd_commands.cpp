// The commands with which a page drives MPD. Each makes its libmpdclient
// call on the link and, except for the listings, answers nothing: the next
// push shows every page the effect. MPD's errors stay on the connection for
// the dispatcher's error rule.
#include "mpd_commands.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mpd/client.h>

#include "commands.h"
#include "mpd_link.h"
#include "mpd_listings.h"
#include "mpd_messages.h"
#include "shell_programs.h"
#include "state.h"
#include "web/web.h"

bool split_fields(const char *text, struct cmd_fields *fields) {
  fields->count = 0;
  fields->copy = strdup(text);
  if (fields->copy == nullptr) return false;
  char *save = nullptr;
  for (char *f = strtok_r(fields->copy, ",", &save);
       f != nullptr && fields->count < CMD_MAX_FIELDS;
       f = strtok_r(nullptr, ",", &save))
    fields->field[fields->count++] = f;
  return true;
}

void free_fields(struct cmd_fields *fields) {
  free(fields->copy);
  fields->copy = nullptr;
  fields->count = 0;
}

bool has_fields(const char *text, const char *name, int needed) {
  struct cmd_fields f;
  if (!split_fields(text, &f)) return false;
  bool ok = f.count >= 1 + needed && strcmp(f.field[0], name) == 0;
  free_fields(&f);
  return ok;
}

bool is_one_protocol_line(const char *text) {
  return strchr(text, '\n') == nullptr;
}

// "NAME,number,text": the number read from the second field (as strtoul or
// strtol reads it) and the text after the second comma, both required.
static bool number_then_text(char *text, int index, bool is_signed,
                             long *number, const char **rest) {
  struct cmd_fields f;
  if (!split_fields(text, &f)) return false;
  bool ok = f.count >= 3 && strcmp(f.field[0], mpd_cmd_strs[index]) == 0 &&
            is_one_protocol_line(get_arg2(text));
  if (ok) {
    *number = is_signed ? strtol(f.field[1], nullptr, 10)
                        : (long)strtoul(f.field[1], nullptr, 10);
    *rest = get_arg2(text);
  }
  free_fields(&f);
  return ok;
}

// "MPD_API_GET_BROWSE,offset,path": the hook runs before the arguments are
// looked at, so the appliance sees every browse request.
static int get_browse(char *text) {
  run_event_hook("browse");
  long offset;
  const char *path;
  if (!number_then_text(text, CMD_GET_BROWSE, false, &offset, &path)) return 0;
  return mpd_put_browse(mpd.out_buf, path, (uint32_t)offset);
}

// "MPD_API_SEARCH2,tag,text".
static int search_tag(char *text) {
  long tag;
  const char *what;
  if (!number_then_text(text, CMD_SEARCH2, true, &tag, &what)) return 0;
  return mpd_search_any(mpd.out_buf, (int)tag, what);
}

static void add_and_play(struct mg_connection *conn, const char *uri) {
  int id = mpd_run_add_id(mpd.conn, uri);
  if (id == -1) return;
  mpd_run_play_id(mpd.conn, (unsigned)id);
  isolate(conn);
}

// Sends the asking page the output names, and whatever song or queue notice
// it has not seen yet, exactly as a push after a connect would.
static void get_outputs(struct mg_connection *conn) {
  mpd.out_len = mpd_put_outputs(mpd.out_buf, 1);
  conn->callback_param = nullptr;
  push_to_client(conn);
}

// Commands whose only argument is the text after the first comma.
static int text_command(int index, struct mg_connection *conn, char *text) {
  if (!has_fields(text, mpd_cmd_strs[index], 1)) return 0;
  const char *arg = get_arg1(text);
  if (!is_one_protocol_line(arg)) return 0;
  switch (index) {
  case CMD_ADD_TRACK: mpd_run_add(mpd.conn, arg); break;
  case CMD_ADD_PLAY_TRACK: add_and_play(conn, arg); break;
  case CMD_ADD_PLAYLIST: mpd_run_load(mpd.conn, arg); break;
  case CMD_SAVE_QUEUE: mpd_run_save(mpd.conn, arg); break;
  case CMD_SEARCH: return mpd_search(mpd.out_buf, arg);
  }
  return 0;
}

// A mode switch "NAME,%u": on for any number but 0.
static void run_switch(const char *text, const char *format,
                       bool (*run)(struct mpd_connection *, bool)) {
  unsigned on = 0;
  if (sscanf(text, format, &on) == 1) run(mpd.conn, on != 0);
}

// Commands of the numeric forms; each runs only when every number was read.
static int numeric_command(int index, struct mg_connection *conn,
                           const char *text) {
  struct mpd_connection *c = mpd.conn;
  unsigned a = 0, b = 0;
  switch (index) {
  case CMD_GET_QUEUE:
    if (sscanf(text, "MPD_API_GET_QUEUE,%u", &a) == 1)
      return mpd_put_queue(mpd.out_buf, a);
    break;
  case CMD_PLAY_TRACK:
    if (sscanf(text, "MPD_API_PLAY_TRACK,%u", &a) == 1)
      mpd_run_play_id(c, a);
    isolate(conn); // also when no id was read
    break;
  case CMD_RM_TRACK:
    if (sscanf(text, "MPD_API_RM_TRACK,%u", &a) == 1) mpd_run_delete_id(c, a);
    break;
  case CMD_RM_RANGE:
    if (sscanf(text, "MPD_API_RM_RANGE,%u,%u", &a, &b) == 2)
      mpd_run_delete_range(c, a, b);
    break;
  case CMD_MOVE_TRACK:
    // The page counts positions from 1; a 0 wraps and MPD refuses it.
    if (sscanf(text, "MPD_API_MOVE_TRACK,%u,%u", &a, &b) == 2)
      mpd_run_move(c, a - 1, b - 1);
    break;
  case CMD_SET_VOLUME:
    if (sscanf(text, "MPD_API_SET_VOLUME,%ud", &a) == 1 && a <= 100)
      mpd_run_set_volume(c, a);
    break;
  case CMD_SET_SEEK:
    if (sscanf(text, "MPD_API_SET_SEEK,%u,%u", &a, &b) == 2)
      mpd_run_seek_id(c, a, b);
    break;
  case CMD_TOGGLE_OUTPUT:
    if (sscanf(text, "MPD_API_TOGGLE_OUTPUT,%u,%u", &a, &b) == 2) {
      if (b != 0) mpd_run_enable_output(c, a);
      else mpd_run_disable_output(c, a);
    }
    break;
  case CMD_TOGGLE_RANDOM:
    run_switch(text, "MPD_API_TOGGLE_RANDOM,%u", mpd_run_random);
    break;
  case CMD_TOGGLE_CONSUME:
    run_switch(text, "MPD_API_TOGGLE_CONSUME,%u", mpd_run_consume);
    break;
  case CMD_TOGGLE_SINGLE:
    run_switch(text, "MPD_API_TOGGLE_SINGLE,%u", mpd_run_single);
    break;
  case CMD_TOGGLE_CROSSFADE:
    if (sscanf(text, "MPD_API_TOGGLE_CROSSFADE,%u", &a) == 1)
      mpd_run_crossfade(c, a);
    break;
  case CMD_TOGGLE_REPEAT:
    run_switch(text, "MPD_API_TOGGLE_REPEAT,%u", mpd_run_repeat);
    break;
  }
  return 0;
}

int run_mpd_command(int index, struct mg_connection *conn, char *text) {
  struct mpd_connection *c = mpd.conn;
  switch (index) {
  case CMD_GET_BROWSE: return get_browse(text);
  case CMD_SEARCH2: return search_tag(text);
  case CMD_ADD_TRACK:
  case CMD_ADD_PLAY_TRACK:
  case CMD_ADD_PLAYLIST:
  case CMD_SAVE_QUEUE:
  case CMD_SEARCH: return text_command(index, conn, text);
  case CMD_RM_ALL: mpd_run_clear(c); return 0;
  case CMD_SET_PAUSE:
    mpd_run_toggle_pause(c);
    run_event_hook("pause");
    return 0;
  case CMD_SET_PLAY:
    mpd_run_play(c);
    isolate(conn);
    return 0;
  case CMD_SET_STOP:
    mpd_run_stop(c);
    run_event_hook("stop");
    return 0;
  case CMD_SET_NEXT:
    mpd_run_next(c);
    isolate(conn);
    return 0;
  case CMD_SET_PREV:
    mpd_run_previous(c);
    isolate(conn);
    return 0;
  case CMD_UPDATE_DB: mpd_run_update(c, nullptr); return 0;
  case CMD_GET_OUTPUTS: get_outputs(conn); return 0;
  default: return numeric_command(index, conn, text);
  }
}
