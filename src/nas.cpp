// STUB: replaced by the NAS share settings.
#include "nas.h"
int nas_read_fstab(void) { return 0; }
int nas_put_settings(char *) { return 0; }
int nas_set_settings(char *, const char *, const char *, const char *) { return 0; }
