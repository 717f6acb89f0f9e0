// The appliance's fixed paths, each looked up under $KELP_SYSROOT when it
// is set, so that tests and the demo can supply their own scripts.
#include "paths.h"

#include <stdio.h>
#include <stdlib.h>
#include <string>

// The appliance keeps its scripts and settings at fixed places. Tests and the
// demo point KELP_SYSROOT at a directory of their own that mirrors them.
static const char *under_sysroot(std::string &cache, const char *fixed) {
  if (cache.empty()) {
    const char *root = getenv("KELP_SYSROOT");
    cache = (root != nullptr && *root != '\0') ? std::string(root) + fixed
                                               : std::string(fixed);
  }
  return cache.c_str();
}

#define FIXED_PATH(fn, fixed)                                                  \
  const char *fn(void) {                                                       \
    static std::string cache;                                                  \
    return under_sysroot(cache, fixed);                                        \
  }

FIXED_PATH(path_fstab, "/etc/fstab")
FIXED_PATH(path_event_script, APPLIANCE_HOME "/misc/kelp_event.sh")
FIXED_PATH(path_update_script, APPLIANCE_HOME "/misc/inplace_update.sh")
FIXED_PATH(path_edit_fstab, APPLIANCE_HOME "/misc/edit_fstab.sh")
FIXED_PATH(path_plugins_dir, APPLIANCE_HOME "/plugins/")
