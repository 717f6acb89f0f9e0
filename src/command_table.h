// The table of the pages' commands: one row per command, holding all that
// the dispatcher needs to know about it.
#pragma once

#include "command_args.h"

// The 36 commands of the text forms, the names of mpd_cmd_strs. The
// commands that take a JSON object (command_json.h) follow them in the
// table, so that no text one of the 36 matched finds another row.
#define MPD_CMD_COUNT 36

// A command's identity: its row in the table (and, for the 36, its index
// in mpd_cmd_strs).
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
  // The JSON-form commands, each after the 36 and named so that it begins
  // with no earlier name (checked when the table is built).
  CMD_QUEUE_ADD,
  CMD_PLAYLISTS,
  CMD_PLAYLIST_SONGS,
  CMD_PLAYLIST_EDIT,
  CMD_LIBRARY_TAGS,
  CMD_LIBRARY_ALBUMS,
  CMD_LIBRARY_SONGS,
  CMD_INDEX_END // not a command: the count, checked against the table
};

// Every row of the table: the 36 and the JSON-form commands.
#define CMD_ROW_COUNT ((int)CMD_INDEX_END)

// Row flags.
enum {
  // Runs in every link state, so that a page can repair the very settings
  // that keep the link down.
  CMD_ANY_LINK = 1 << 0,
  // The handler is called also when the text does not fit the form (it
  // runs a hook all the same); it looks at args->fits itself.
  CMD_RUNS_UNFIT = 1 << 1,
  // Once run, the command's reply stands: the error rule is skipped.
  CMD_OWN_REPLY = 1 << 2,
  // The appliance's "browse" hook runs (on the loop) before the command
  // goes to the MPD thread.
  CMD_HOOK_FIRST = 1 << 3,
  // The handler may ask for a hook after its MPD call
  // (command_then_hook): the page's next command waits for it.
  CMD_HOOK_AFTER = 1 << 4,
  // MPD's refusal of the command begins with the command's name.
  CMD_NAMES_ERRORS = 1 << 5,
};

// A command runs on the MPD thread (`run`), or on the loop (`on_loop`,
// for the appliance's commands, which start programs). Exactly one is set.
struct command_row {
  const char *name;
  enum mpd_cmd_index index;
  unsigned flags;
  enum arg_form form;
  command_handler *run;
  loop_command_handler *on_loop = nullptr;
};

extern const struct command_row command_table[CMD_ROW_COUNT];

// The names of the 36 in table order. Lookup is by prefix and the first
// match wins, so "MPD_API_SEARCH2" stands before "MPD_API_SEARCH".
extern const char *const (&mpd_cmd_strs)[MPD_CMD_COUNT];

// The row of the first name that `text` begins with, or -1: 0 to 35 for
// the 36, above for the JSON-form commands.
int lookup_command(const char *text);
