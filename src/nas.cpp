// The NAS share entry of /etc/fstab: the line after "# NAS Setting" is read
// once at start; pages see share and user and change the entry through the
// fstab editor, which runs as a transient systemd unit.
#include "nas.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "child_process.h"
#include "commands.h"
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
  // Escaped, each field takes at most twice its size; the form around them
  // fits in what is left of 512 bytes.
  char share[sizeof mpd.nas_share * 2];
  char user[sizeof mpd.nas_user * 2];
  json_escape_into(share, sizeof share, mpd.nas_share);
  json_escape_into(user, sizeof user, mpd.nas_user);
  // The stored password never leaves the server; "naspw" keeps the form.
  return snprintf(out, 512,
                  "{\"type\":\"mpdhost\", \"data\":{ \"nas\":\"%s\", "
                  "\"nasuser\":\"%s\", \"naspw\":\"%s\"  }}",
                  share, user, "");
}

// The editor's end, for the command that started it.
static void editor_started(void *data, int status) {
  struct command_job *job = static_cast<struct command_job *>(data);
  fprintf(stderr, "command : systemd-run %s \"%s\" \"%s\"\n", path_edit_fstab(),
          mpd.nas_share, mpd.nas_user);
  char reply[128];
  int len = nas_editor_reply(reply, sizeof reply, status);
  command_reply(job, reply, len);
}

int nas_editor_reply(char *out, size_t size, int status) {
  return snprintf(out, size, status == 0 ? NAS_START : NAS_ERROR);
}

bool nas_store_settings(const char *share, const char *user,
                        const char *password) {
  if (share == nullptr) return false;
  snprintf(mpd.nas_share, sizeof mpd.nas_share, "%s", share);
  if (user == nullptr) return false;
  snprintf(mpd.nas_user, sizeof mpd.nas_user, "%s", user);
  if (password != nullptr) {
    // No tail of a longer old password may stay behind the new one.
    explicit_bzero(mpd.nas_password, sizeof mpd.nas_password);
    snprintf(mpd.nas_password, sizeof mpd.nas_password, "%s", password);
  }
  return true;
}

void cmd_get_mpdhost(struct command_job *job, const struct cmd_args *) {
  char reply[512];
  command_reply(job, reply, nas_put_settings(reply));
}

// Starts the editor under systemd-run with the stored values; the password
// goes along only when the page sent one. The time-out line names the
// editor, never its arguments.
void cmd_set_mpdhost(struct command_job *job, const struct cmd_args *a) {
  const char *password = a->value[2];
  if (!nas_store_settings(a->value[0], a->value[1], password)) {
    command_reply(job, nullptr, 0);
    return;
  }
  const char *argv[] = {"systemd-run",
                        path_edit_fstab(),
                        mpd.nas_share,
                        mpd.nas_user,
                        password != nullptr ? mpd.nas_password : nullptr,
                        nullptr};
  std::string label = std::string("systemd-run ") + path_edit_fstab();
  child_start(argv, true, nullptr, SYSTEMD_RUN_LIMIT_MS, label.c_str(),
              editor_started, job);
}
