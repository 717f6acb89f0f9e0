// The NAS share entry of /etc/fstab: read at start, shown and changed by
// pages.
#pragma once

#include "command_args.h"

// Reads nas_share, nas_user and nas_password from the entry after the
// "# NAS Setting" line of /etc/fstab, in the process (a file that cannot be
// read leaves them empty); writes share and user to standard output.
// Returns 0.
int nas_read_fstab(void);
// The same read from the fstab file at `path`.
int nas_read_fstab_file(const char *path);
// "mpdhost" reply; returns its length.
int nas_put_settings(char *out);
// Stores the fields and starts the fstab editor when a user is given.
// `user` and `password` may be nullptr. Returns the reply length (0: none).
int nas_set_settings(char *out, const char *share, const char *user,
                     const char *password);

// The handlers of "MPD_API_GET_MPDHOST" and of "MPD_API_SET_MPDHOST" (the
// share, then the optional user and password).
command_handler cmd_get_mpdhost;
command_handler cmd_set_mpdhost;
