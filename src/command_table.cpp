// The rows of the command table. Each row names the command, its index,
// the link states it runs in, its argument form and its handler; the
// handlers live with their concerns (MPD, device, NAS, queue additions,
// playlists).
#include "command_table.h"

#include <string.h>

#include "device_commands.h"
#include "library_commands.h"
#include "mpd_commands.h"
#include "nas.h"
#include "playlist_commands.h"
#include "queue_add.h"

#define ANY CMD_ANY_LINK
#define UNFIT CMD_RUNS_UNFIT
#define OWN CMD_OWN_REPLY
#define FIRST CMD_HOOK_FIRST
#define AFTER CMD_HOOK_AFTER
#define NAMED CMD_NAMES_ERRORS

constexpr struct command_row command_table[CMD_ROW_COUNT] = {
    {"SYSTEM_REBOOT", CMD_SYSTEM_REBOOT, 0, ARGS_NONE, nullptr,
     cmd_system_reboot},
    {"SYSTEM_POWEROFF", CMD_SYSTEM_POWEROFF, 0, ARGS_NONE, nullptr,
     cmd_system_poweroff},
    {"ACTIVATE_PLUGIN", CMD_ACTIVATE_PLUGIN, OWN, ARGS_FIELDS, nullptr,
     cmd_activate_plugin},
    {"INPLACE_UPDATE", CMD_INPLACE_UPDATE, 0, ARGS_NONE, nullptr,
     cmd_inplace_update},
    {"MPD_API_GET_QUEUE", CMD_GET_QUEUE, 0, ARGS_NUMBER, cmd_get_queue},
    {"MPD_API_GET_BROWSE", CMD_GET_BROWSE, UNFIT | FIRST, ARGS_UNSIGNED_TEXT,
     cmd_get_browse},
    {"MPD_API_GET_MPDHOST", CMD_GET_MPDHOST, ANY, ARGS_NONE, nullptr,
     cmd_get_mpdhost},
    {"MPD_API_GET_DASHBOARD", CMD_GET_DASHBOARD, 0, ARGS_NONE, nullptr,
     cmd_get_dashboard},
    {"MPD_API_ADD_TRACK", CMD_ADD_TRACK, 0, ARGS_TEXT, cmd_add_track},
    {"MPD_API_ADD_PLAY_TRACK", CMD_ADD_PLAY_TRACK, AFTER, ARGS_TEXT,
     cmd_add_play_track},
    {"MPD_API_ADD_PLAYLIST", CMD_ADD_PLAYLIST, 0, ARGS_TEXT, cmd_add_playlist},
    {"MPD_API_PLAY_TRACK", CMD_PLAY_TRACK, UNFIT | AFTER, ARGS_NUMBER,
     cmd_play_track},
    {"MPD_API_SAVE_QUEUE", CMD_SAVE_QUEUE, 0, ARGS_TEXT, cmd_save_queue},
    {"MPD_API_RM_TRACK", CMD_RM_TRACK, 0, ARGS_NUMBER, cmd_rm_track},
    {"MPD_API_RM_RANGE", CMD_RM_RANGE, 0, ARGS_TWO_NUMBERS, cmd_rm_range},
    {"MPD_API_RM_ALL", CMD_RM_ALL, 0, ARGS_NONE, cmd_rm_all},
    {"MPD_API_MOVE_TRACK", CMD_MOVE_TRACK, 0, ARGS_TWO_NUMBERS, cmd_move_track},
    {"MPD_API_SEARCH2", CMD_SEARCH2, 0, ARGS_SIGNED_TEXT, cmd_search2},
    {"MPD_API_SEARCH", CMD_SEARCH, 0, ARGS_TEXT, cmd_search},
    {"MPD_API_SET_VOLUME", CMD_SET_VOLUME, 0, ARGS_NUMBER, cmd_set_volume},
    {"MPD_API_SET_PAUSE", CMD_SET_PAUSE, AFTER, ARGS_NONE, cmd_set_pause},
    {"MPD_API_SET_PLAY", CMD_SET_PLAY, AFTER, ARGS_NONE, cmd_set_play},
    {"MPD_API_SET_STOP", CMD_SET_STOP, AFTER, ARGS_NONE, cmd_set_stop},
    {"MPD_API_SET_SEEK", CMD_SET_SEEK, 0, ARGS_TWO_NUMBERS, cmd_set_seek},
    {"MPD_API_SET_NEXT", CMD_SET_NEXT, AFTER, ARGS_NONE, cmd_set_next},
    {"MPD_API_SET_PREV", CMD_SET_PREV, AFTER, ARGS_NONE, cmd_set_prev},
    {"MPD_API_SET_MPDHOST", CMD_SET_MPDHOST, ANY | OWN, ARGS_FIELDS, nullptr,
     cmd_set_mpdhost},
    {"MPD_API_SET_MPDPASS", CMD_SET_MPDPASS, ANY | OWN, ARGS_MPD_FIELD,
     cmd_set_mpdpass},
    {"MPD_API_UPDATE_DB", CMD_UPDATE_DB, 0, ARGS_NONE, cmd_update_db},
    {"MPD_API_GET_OUTPUTS", CMD_GET_OUTPUTS, 0, ARGS_NONE, cmd_get_outputs},
    {"MPD_API_TOGGLE_OUTPUT", CMD_TOGGLE_OUTPUT, 0, ARGS_TWO_NUMBERS,
     cmd_toggle_output},
    {"MPD_API_TOGGLE_RANDOM", CMD_TOGGLE_RANDOM, 0, ARGS_NUMBER,
     cmd_toggle_random},
    {"MPD_API_TOGGLE_CONSUME", CMD_TOGGLE_CONSUME, 0, ARGS_NUMBER,
     cmd_toggle_consume},
    {"MPD_API_TOGGLE_SINGLE", CMD_TOGGLE_SINGLE, 0, ARGS_NUMBER,
     cmd_toggle_single},
    {"MPD_API_TOGGLE_CROSSFADE", CMD_TOGGLE_CROSSFADE, 0, ARGS_NUMBER,
     cmd_toggle_crossfade},
    {"MPD_API_TOGGLE_REPEAT", CMD_TOGGLE_REPEAT, 0, ARGS_NUMBER,
     cmd_toggle_repeat},
    {"MPD_API_QUEUE_ADD", CMD_QUEUE_ADD, AFTER, ARGS_JSON, cmd_queue_add},
    {"MPD_API_PLAYLISTS", CMD_PLAYLISTS, 0, ARGS_JSON, cmd_playlists},
    {"MPD_API_PLAYLIST_SONGS", CMD_PLAYLIST_SONGS, 0, ARGS_JSON,
     cmd_playlist_songs},
    {"MPD_API_PLAYLIST_EDIT", CMD_PLAYLIST_EDIT, 0, ARGS_JSON,
     cmd_playlist_edit},
    {"MPD_API_LIBRARY_TAGS", CMD_LIBRARY_TAGS, NAMED, ARGS_JSON,
     cmd_library_tags},
    {"MPD_API_LIBRARY_ALBUMS", CMD_LIBRARY_ALBUMS, NAMED, ARGS_JSON,
     cmd_library_albums},
    {"MPD_API_LIBRARY_SONGS", CMD_LIBRARY_SONGS, NAMED, ARGS_JSON,
     cmd_library_songs},
};

#undef ANY
#undef UNFIT
#undef OWN
#undef FIRST
#undef AFTER
#undef NAMED

// A row out of place or missing would give a command another command's
// handler (a row too many does not compile); the build stops instead.
static constexpr bool rows_follow_the_enum() {
  for (int i = 0; i < CMD_ROW_COUNT; ++i)
    if (command_table[i].index != i || command_table[i].name == nullptr)
      return false;
  return true;
}
static_assert(CMD_TOGGLE_REPEAT + 1 == MPD_CMD_COUNT, "the 36 stand first");
static_assert(rows_follow_the_enum(), "rows stand in index order");

// The 36 keep their text forms; every command after them takes JSON, so
// that it is never silent (command_json.h).
static constexpr bool json_rows_follow_the_36() {
  for (int i = 0; i < CMD_ROW_COUNT; ++i)
    if ((command_table[i].form == ARGS_JSON) != (i >= MPD_CMD_COUNT))
      return false;
  return true;
}
static_assert(json_rows_follow_the_36(), "JSON-form rows after the 36");

static constexpr bool begins_with(const char *text, const char *prefix) {
  for (; *prefix != '\0'; ++text, ++prefix)
    if (*text != *prefix) return false;
  return true;
}

// Lookup is a prefix test with the first match winning: a name that
// begins with an earlier one would never be found, and a text meant for
// it would run the earlier command. ("MPD_API_SEARCH" begins no earlier
// name: "MPD_API_SEARCH2" stands before it.)
static constexpr bool every_row_is_reachable() {
  for (int i = 0; i < CMD_ROW_COUNT; ++i)
    for (int j = 0; j < i; ++j)
      if (begins_with(command_table[i].name, command_table[j].name))
        return false;
  return true;
}
static_assert(every_row_is_reachable(), "no name begins with an earlier one");

// The name column as an array of its own, for the lookup and the tests.
struct name_column {
  const char *name[MPD_CMD_COUNT];
};
static constexpr name_column names_of_rows() {
  name_column c{};
  for (int i = 0; i < MPD_CMD_COUNT; ++i)
    c.name[i] = command_table[i].name;
  return c;
}
static constexpr name_column names = names_of_rows();
const char *const (&mpd_cmd_strs)[MPD_CMD_COUNT] = names.name;

int lookup_command(const char *text) {
  for (int i = 0; i < CMD_ROW_COUNT; ++i)
    if (strncmp(text, command_table[i].name, strlen(command_table[i].name)) ==
        0)
      return i;
  return -1;
}
