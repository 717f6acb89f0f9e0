// Commands that act on the appliance rather than on MPD. Those with a reply
// build it into `out` (OUT_BUF_SIZE bytes) and return its length.
#pragma once

#include "command_args.h"

void system_reboot(void);
void system_poweroff(void);
// `params` may be nullptr.
int activate_plugin(char *out, const char *dir, const char *params);
int inplace_update(char *out);
int get_dashboard(char *out);

// The handlers of the device commands' rows. A run plug-in and a stored
// password keep their reply: the dispatcher skips the error rule for them.
command_handler cmd_system_reboot;
command_handler cmd_system_poweroff;
command_handler cmd_activate_plugin; // the directory, optional parameters
command_handler cmd_inplace_update;
command_handler cmd_get_dashboard;
command_handler cmd_set_mpdpass; // the password, for the next connect
