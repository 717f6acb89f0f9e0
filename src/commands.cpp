// The command table and the dispatcher of the pages' WebSocket commands:
// match the name, gate on the MPD link, run the case, report a pending MPD
// error, send at most one reply to the asking page.
#include "commands.h"

#include <string.h>

#include <mpd/client.h>

#include "device_commands.h"
#include "json_emit.h"
#include "mpd_commands.h"
#include "mpd_link.h"
#include "nas.h"
#include "state.h"
#include "web/web.h"

// Lookup is by prefix and the first match wins, so "MPD_API_SEARCH2" must
// stand before "MPD_API_SEARCH".
const char *const mpd_cmd_strs[MPD_CMD_COUNT] = {
    "SYSTEM_REBOOT",          "SYSTEM_POWEROFF",
    "ACTIVATE_PLUGIN",        "INPLACE_UPDATE",
    "MPD_API_GET_QUEUE",      "MPD_API_GET_BROWSE",
    "MPD_API_GET_MPDHOST",    "MPD_API_GET_DASHBOARD",
    "MPD_API_ADD_TRACK",      "MPD_API_ADD_PLAY_TRACK",
    "MPD_API_ADD_PLAYLIST",   "MPD_API_PLAY_TRACK",
    "MPD_API_SAVE_QUEUE",     "MPD_API_RM_TRACK",
    "MPD_API_RM_RANGE",       "MPD_API_RM_ALL",
    "MPD_API_MOVE_TRACK",     "MPD_API_SEARCH2",
    "MPD_API_SEARCH",         "MPD_API_SET_VOLUME",
    "MPD_API_SET_PAUSE",      "MPD_API_SET_PLAY",
    "MPD_API_SET_STOP",       "MPD_API_SET_SEEK",
    "MPD_API_SET_NEXT",       "MPD_API_SET_PREV",
    "MPD_API_SET_MPDHOST",    "MPD_API_SET_MPDPASS",
    "MPD_API_UPDATE_DB",      "MPD_API_GET_OUTPUTS",
    "MPD_API_TOGGLE_OUTPUT",  "MPD_API_TOGGLE_RANDOM",
    "MPD_API_TOGGLE_CONSUME", "MPD_API_TOGGLE_SINGLE",
    "MPD_API_TOGGLE_CROSSFADE", "MPD_API_TOGGLE_REPEAT",
};

int lookup_command(const char *text) {
  for (int i = 0; i < MPD_CMD_COUNT; ++i)
    if (strncmp(text, mpd_cmd_strs[i], strlen(mpd_cmd_strs[i])) == 0)
      return i;
  return -1;
}

char *get_arg1(char *text) { return strchr(text, ',') + 1; }

char *get_arg2(char *text) { return get_arg1(get_arg1(text)); }

// The NAS settings and the MPD password must be reachable while MPD is not,
// so that a page can repair the very settings that keep the link down.
static bool passes_gate(int index) {
  return mpd.link_state == LINK_ONLINE || index == CMD_GET_MPDHOST ||
         index == CMD_SET_MPDHOST || index == CMD_SET_MPDPASS;
}

// The device and NAS commands whose values are fields. Each sets *done when
// it has run, because those cases skip the error rule.
static int field_command(int index, const char *text, bool *done) {
  struct cmd_fields f;
  if (!split_fields(text, &f)) return 0;
  int len = 0;
  // The password goes to MPD as a protocol argument at the next connect.
  bool usable = f.count >= 2 && strcmp(f.field[0], mpd_cmd_strs[index]) == 0 &&
                (index != CMD_SET_MPDPASS || is_one_protocol_line(f.field[1]));
  if (usable) {
    const char *third = f.count >= 3 ? f.field[2] : nullptr;
    const char *fourth = f.count >= 4 ? f.field[3] : nullptr;
    *done = true;
    if (index == CMD_ACTIVATE_PLUGIN)
      len = activate_plugin(mpd.out_buf, f.field[1], third);
    else if (index == CMD_SET_MPDHOST)
      len = nas_set_settings(mpd.out_buf, f.field[1], third, fourth);
    else
      mpd_link_set_password(f.field[1]);
  }
  free_fields(&f);
  return len;
}

static int run_command(int index, struct mg_connection *conn, char *text,
                       bool *skip_error_rule) {
  switch (index) {
  case CMD_SYSTEM_REBOOT: system_reboot(); return 0;
  case CMD_SYSTEM_POWEROFF: system_poweroff(); return 0;
  case CMD_INPLACE_UPDATE: return inplace_update(mpd.out_buf);
  case CMD_GET_DASHBOARD: return get_dashboard(mpd.out_buf);
  case CMD_GET_MPDHOST: return nas_put_settings(mpd.out_buf);
  case CMD_ACTIVATE_PLUGIN:
  case CMD_SET_MPDHOST:
  case CMD_SET_MPDPASS: return field_command(index, text, skip_error_rule);
  default: return run_mpd_command(index, conn, text);
  }
}

// An MPD error left by this command, or by an earlier one, replaces the
// reply. A connection whose error cannot be cleared is of no further use.
static int report_mpd_error(int len) {
  if (mpd.link_state != LINK_ONLINE || mpd.conn == nullptr ||
      mpd_connection_get_error(mpd.conn) == MPD_ERROR_SUCCESS)
    return len;
  static const char head[] = "{\"type\":\"error\", \"data\": \"";
  static const char tail[] = "\"}";
  char *out = mpd.out_buf;
  int n = (int)sizeof head - 1;
  memcpy(out, head, (size_t)n);
  n += json_escape_into(out + n, OUT_BUF_SIZE - n - (int)sizeof tail,
                        mpd_connection_get_error_message(mpd.conn));
  memcpy(out + n, tail, sizeof tail);
  n += (int)sizeof tail - 1;
  if (!mpd_link_clear_error()) mpd.link_state = LINK_FAILED;
  return n;
}

int callback_mpd(struct mg_connection *conn) {
  char *text = conn->content;
  int index = lookup_command(text);
  if (index < 0 || !passes_gate(index)) return 1;

  bool skip_error_rule = false;
  int len = run_command(index, conn, text, &skip_error_rule);
  if (!skip_error_rule) len = report_mpd_error(len);
  if (len > 0)
    mg_websocket_write(conn, WEBSOCKET_OPCODE_TEXT, mpd.out_buf, (size_t)len);
  return 1;
}
