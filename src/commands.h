// The command table and the WebSocket command dispatcher.
#pragma once

struct mg_connection;

#define MPD_CMD_COUNT 36
extern const char *const mpd_cmd_strs[MPD_CMD_COUNT];

int lookup_command(const char *text);
char *get_arg1(char *text);
char *get_arg2(char *text);
int callback_mpd(struct mg_connection *conn);
