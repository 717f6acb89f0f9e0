// The dispatcher of the pages' WebSocket commands: find the command's row,
// gate on the MPD link, read the arguments and run the handler, report a
// pending MPD error, send at most one reply to the asking page.
#include "commands.h"

#include <mpd/client.h>

#include "command_json.h"
#include "json_emit.h"
#include "mpd_link.h"
#include "state.h"
#include "web/web.h"

static bool passes_gate(const struct command_row *row) {
  return mpd.link_state == LINK_ONLINE || (row->flags & CMD_ANY_LINK) != 0;
}

// An MPD error left by this command, or by an earlier one, replaces the
// reply. A connection whose error cannot be cleared is of no further use.
static int report_mpd_error(int len) {
  if (mpd.link_state != LINK_ONLINE || mpd.conn == nullptr ||
      mpd_connection_get_error(mpd.conn) == MPD_ERROR_SUCCESS)
    return len;
  int n = json_error_message(mpd.out_buf, OUT_BUF_SIZE, ERROR_FORM_COMMAND,
                             mpd_connection_get_error_message(mpd.conn));
  mpd_link_clear_error();
  return n;
}

static void reply(struct mg_connection *conn, int len) {
  if (len > 0)
    mg_websocket_write(conn, WEBSOCKET_OPCODE_TEXT, mpd.out_buf, (size_t)len);
}

int callback_mpd(struct mg_connection *conn) {
  char *text = conn->content;
  int index = lookup_command(text);
  if (index < 0) return 1;
  const struct command_row *row = &command_table[index];
  // The 36 are dropped silently; the JSON-form commands say why.
  bool says_why = row->form == ARGS_JSON;
  if (!passes_gate(row)) {
    if (says_why)
      reply(conn,
            json_command_error(mpd.out_buf, row->name, "MPD is not connected"));
    return 1;
  }

  struct cmd_args args;
  bool fits = read_command_args(row->name, row->form, text, &args);
  int len = 0;
  if (fits || (row->flags & CMD_RUNS_UNFIT) != 0)
    len = row->run(&args, conn);
  else if (says_why)
    len = json_command_error(mpd.out_buf, row->name, "not a JSON object");
  free_command_args(&args);
  // A command that keeps its own reply does so only once it has run.
  if (!fits || (row->flags & CMD_OWN_REPLY) == 0) len = report_mpd_error(len);
  reply(conn, len);
  return 1;
}
