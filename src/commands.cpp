// STUB: replaced by the command table and dispatcher.
#include "commands.h"
const char *const mpd_cmd_strs[MPD_CMD_COUNT] = {};
int lookup_command(const char *) { return -1; }
char *get_arg1(char *text) { return text; }
char *get_arg2(char *text) { return text; }
int callback_mpd(struct mg_connection *) { return 1; }
