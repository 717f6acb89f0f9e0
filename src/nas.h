// The NAS share entry of /etc/fstab: read at start, shown and changed by
// pages.
#pragma once

#include <stddef.h>

#include "command_args.h"

// Reads nas_share, nas_user and nas_password from the entry after the
// "# NAS Setting" line of /etc/fstab, in the process (a file that cannot be
// read leaves them empty); writes share and user to standard output.
// Returns 0.
int nas_read_fstab(void);
// The same read from the fstab file at `path`.
int nas_read_fstab_file(const char *path);
// Room for the "mpdhost" reply, with share and user escaped.
enum { NAS_REPLY_SIZE = 1536 };
// "mpdhost" reply into `out` (NAS_REPLY_SIZE bytes); returns its length.
int nas_put_settings(char *out);
// Stores the fields a page sent (`user` and `password` may be nullptr).
// Returns true when a user was given: the fstab editor is to be started.
// A field holding a line feed drops the whole command: nothing is stored,
// and the result is false.
bool nas_store_settings(const char *share, const char *user,
                        const char *password);
// The reply to the editor's start, from the wait status of systemd-run.
int nas_editor_reply(char *out, size_t size, int status);

// The handlers of "MPD_API_GET_MPDHOST" and of "MPD_API_SET_MPDHOST" (the
// share, then the optional user and password), on the loop.
loop_command_handler cmd_get_mpdhost;
loop_command_handler cmd_set_mpdhost;
