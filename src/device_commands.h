// Commands that act on the appliance rather than on MPD. Those with a reply
// build it into `out` (OUT_BUF_SIZE bytes) and return its length.
#pragma once

void system_reboot(void);
void system_poweroff(void);
// `params` may be NULL.
int activate_plugin(char *out, const char *dir, const char *params);
int inplace_update(char *out);
int get_dashboard(char *out);
