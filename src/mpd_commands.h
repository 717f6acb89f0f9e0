// The player, queue and library commands of the dispatcher, and the
// argument forms that the dispatcher's cases share.
#pragma once

struct mg_connection;

// Indexes of mpd_cmd_strs; the index is a command's identity.
enum mpd_cmd_index {
  CMD_SYSTEM_REBOOT = 0,
  CMD_SYSTEM_POWEROFF,
  CMD_ACTIVATE_PLUGIN,
  CMD_INPLACE_UPDATE,
  CMD_GET_QUEUE,
  CMD_GET_BROWSE,
  CMD_GET_MPDHOST,
  CMD_GET_DASHBOARD,
  CMD_ADD_TRACK,
  CMD_ADD_PLAY_TRACK,
  CMD_ADD_PLAYLIST,
  CMD_PLAY_TRACK,
  CMD_SAVE_QUEUE,
  CMD_RM_TRACK,
  CMD_RM_RANGE,
  CMD_RM_ALL,
  CMD_MOVE_TRACK,
  CMD_SEARCH2,
  CMD_SEARCH,
  CMD_SET_VOLUME,
  CMD_SET_PAUSE,
  CMD_SET_PLAY,
  CMD_SET_STOP,
  CMD_SET_SEEK,
  CMD_SET_NEXT,
  CMD_SET_PREV,
  CMD_SET_MPDHOST,
  CMD_SET_MPDPASS,
  CMD_UPDATE_DB,
  CMD_GET_OUTPUTS,
  CMD_TOGGLE_OUTPUT,
  CMD_TOGGLE_RANDOM,
  CMD_TOGGLE_CONSUME,
  CMD_TOGGLE_SINGLE,
  CMD_TOGGLE_CROSSFADE,
  CMD_TOGGLE_REPEAT,
};

// Fields of a command text split at commas, empty fields skipped (as strtok
// with "," splits). `copy` is the heap working copy the fields point into.
#define CMD_MAX_FIELDS 5
struct cmd_fields {
  char *copy;
  char *field[CMD_MAX_FIELDS];
  int count; // fields found, at most CMD_MAX_FIELDS
};

// Splits a working copy of `text`. False when the copy cannot be made
// (nothing to free then).
bool split_fields(const char *text, struct cmd_fields *fields);
void free_fields(struct cmd_fields *fields);

// True when the first field is exactly `name` and at least `needed` further
// fields follow. Splits and frees a working copy of its own.
bool has_fields(const char *text, const char *name, int needed);

// True when `text` can go to MPD as one argument. MPD's protocol is one
// command per line, so a line feed in a page's text would end the command
// there and have MPD run the rest as commands of its own.
bool is_one_protocol_line(const char *text);

// Runs the player, queue or library command `index` (an index of
// mpd_cmd_strs) on `text`, asked by `conn`. Returns the length of the reply
// built in mpd.out_buf, 0 for none.
int run_mpd_command(int index, struct mg_connection *conn, char *text);
