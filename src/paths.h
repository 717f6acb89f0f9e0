// The appliance's fixed paths, looked up under $KELP_SYSROOT when set.
#pragma once

const char *path_fstab(void);           // /etc/fstab
const char *path_event_script(void);    // /home/pi/misc/kelp_event.sh
const char *path_update_script(void);   // /home/pi/misc/inplace_update.sh
const char *path_edit_fstab(void);      // /home/pi/misc/edit_fstab.sh
const char *path_plugins_dir(void);     // /home/pi/plugins/

// Runs "<event script> <event>" through the shell and waits for it.
void run_event_hook(const char *event);
