// STUB: replaced by the device commands.
#include "device_commands.h"
void system_reboot(void) {}
void system_poweroff(void) {}
int activate_plugin(char *, const char *, const char *) { return 0; }
int inplace_update(char *) { return 0; }
int get_dashboard(char *) { return 0; }
void set_mpd_password(const char *) {}
