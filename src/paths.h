// The appliance's fixed paths, looked up under $KELP_SYSROOT when set.
#pragma once

// Home of the appliance's own user, where its scripts and plug-ins live.
#define APPLIANCE_HOME "/home/pi"

// The appliance's installed work tree, and in it the web files that are not
// compiled in: the default of -d, not subject to KELP_SYSROOT.
#define APPLIANCE_WORK APPLIANCE_HOME "/work"
#define DEFAULT_DOCUMENT_ROOT APPLIANCE_WORK "/kelp/kelp.v094/htdocs"

const char *path_fstab(void);         // /etc/fstab
const char *path_event_script(void);  // /home/pi/misc/kelp_event.sh
const char *path_update_script(void); // /home/pi/misc/inplace_update.sh
const char *path_edit_fstab(void);    // /home/pi/misc/edit_fstab.sh
const char *path_plugins_dir(void);   // /home/pi/plugins/
