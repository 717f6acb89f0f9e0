// The NAS share entry of /etc/fstab: the line after "# NAS Setting" is read
// once at start; pages see share and user and change the entry through the
// fstab editor, which runs as a transient systemd unit.
#include "nas.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "child_process.h"
#include "json_emit.h"
#include "paths.h"
#include "shell_programs.h"
#include "state.h"

// The mount line after the marker, its words re-joined by single blanks.
// "set -f" keeps the shell from expanding a "*", "?" or "[" of the entry
// as a file name pattern: the words are re-joined as written.
#define NAS_LINE "set -f;echo $(/bin/sed -n '/# NAS Setting/{n;p}' %s)"
#define NAS_SHARE_PIPE NAS_LINE "|grep -oP '^[^ ]* '|tr -d '\\n'"
#define NAS_USER_PIPE                                                          \
  NAS_LINE "|grep -oP 'username=[^ ].*,'|grep -oP '=.*'|tr -d ',=\\n'"
#define NAS_PASSWORD_PIPE                                                      \
  NAS_LINE "|grep -oP 'password=.*$'|grep -oP '=.*'|tr ',=\\n' ' '"

#define NAS_START "{\"type\":\"nas_start\", \"data\": \"NAS setting start\"}"
#define NAS_ERROR                                                              \
  "{\"type\":\"error\", \"data\": \"NAS setting... failure :(\"}"

static int run_fstab_pipeline(const char *format, const char *fstab,
                              char *field, int size, bool echo) {
  static char line[8192 + 256];
  snprintf(line, sizeof line, format, fstab);
  return shell_read(line, field, size, echo);
}

int nas_read_fstab_file(const char *path) {
  static char fstab[8192];
  if (!shell_word(fstab, sizeof fstab, path)) return -1;
  if (run_fstab_pipeline(NAS_SHARE_PIPE, fstab, mpd.nas_share,
                         sizeof mpd.nas_share, true) < 0 ||
      run_fstab_pipeline(NAS_USER_PIPE, fstab, mpd.nas_user,
                         sizeof mpd.nas_user, true) < 0 ||
      run_fstab_pipeline(NAS_PASSWORD_PIPE, fstab, mpd.nas_password,
                         sizeof mpd.nas_password, false) < 0)
    return -1;
  return 0;
}

int nas_read_fstab(void) { return nas_read_fstab_file(path_fstab()); }

int nas_put_settings(char *out) {
  char share[sizeof mpd.nas_share * 2];
  char user[sizeof mpd.nas_user * 2];
  json_escape_into(share, sizeof share, mpd.nas_share);
  json_escape_into(user, sizeof user, mpd.nas_user);
  // The stored password never leaves the server; "naspw" keeps the form.
  return snprintf(out, OUT_BUF_SIZE,
                  "{\"type\":\"mpdhost\", \"data\":{ \"nas\":\"%s\", "
                  "\"nasuser\":\"%s\", \"naspw\":\"%s\"  }}",
                  share, user, "");
}

// Starts the editor under systemd-run with the stored values; the password
// goes along only when the page sent one. Returns the wait status or -1.
static int start_fstab_editor(bool with_password) {
  // Without a description of its own, systemd would describe the unit by
  // its command line, password included, in the journal's "Started" line.
  const char *argv[] = {"systemd-run",
                        "--description=kelp NAS setting",
                        path_edit_fstab(),
                        mpd.nas_share,
                        mpd.nas_user,
                        with_password ? mpd.nas_password : nullptr,
                        nullptr};
  // The time-out line names the editor, never its arguments.
  std::string label = std::string("systemd-run ") + path_edit_fstab();
  int status =
      child_run(argv, true, nullptr, SYSTEMD_RUN_LIMIT_MS, label.c_str());
  fprintf(stderr, "command : systemd-run %s \"%s\" \"%s\"\n", path_edit_fstab(),
          mpd.nas_share, mpd.nas_user);
  return status;
}

int nas_set_settings(char *out, const char *share, const char *user,
                     const char *password) {
  if (share == nullptr) return 0;
  snprintf(mpd.nas_share, sizeof mpd.nas_share, "%s", share);
  if (user == nullptr) return 0;
  snprintf(mpd.nas_user, sizeof mpd.nas_user, "%s", user);
  if (password != nullptr) {
    // No tail of a longer old password may stay behind the new one.
    explicit_bzero(mpd.nas_password, sizeof mpd.nas_password);
    snprintf(mpd.nas_password, sizeof mpd.nas_password, "%s", password);
  }
  int status = start_fstab_editor(password != nullptr);
  return snprintf(out, OUT_BUF_SIZE, status == 0 ? NAS_START : NAS_ERROR);
}

int cmd_get_mpdhost(const struct cmd_args *, struct mg_connection *) {
  return nas_put_settings(mpd.out_buf);
}

int cmd_set_mpdhost(const struct cmd_args *a, struct mg_connection *) {
  return nas_set_settings(mpd.out_buf, a->value[0], a->value[1], a->value[2]);
}
