// Commands that act on the appliance rather than on MPD. They run on the
// loop, start their programs there (watched, never waited for) and answer
// from the programs' end through command_reply.
#pragma once

#include <stddef.h>

#include "command_args.h"

// The replies, built into `out` (OUT_BUF_SIZE bytes for the plug-in's):
// "update_start" with the status of the systemd-run start, and "plugin"
// from the output collected (a NUL-terminated text) and the exit status.
int inplace_update_reply(char *out, size_t size, int status);
int plugin_reply(char *out, const char *output, int status);

// The handlers of the device commands' rows. A run plug-in keeps its reply:
// the dispatcher skips the error rule for it.
loop_command_handler cmd_system_reboot;
loop_command_handler cmd_system_poweroff;
loop_command_handler cmd_activate_plugin; // the directory, optional parameters
loop_command_handler cmd_inplace_update;
loop_command_handler cmd_get_dashboard;
// On the MPD thread: the password, for the next connect.
command_handler cmd_set_mpdpass;
