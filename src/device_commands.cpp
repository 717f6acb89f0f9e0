// Commands that act on the appliance: reboot, power off, plug-in runs, the
// in-place update and the dashboard refresh.
#include "device_commands.h"

#include <stdio.h>
#include <string.h>

#include "child_process.h"
#include "json_emit.h"
#include "mpd_link.h"
#include "paths.h"
#include "shell_programs.h"
#include "state.h"
#include "text_check.h"

// Directory and parameter texts longer than this are refused, not cut: a
// cut text would run a different plug-in or pass different arguments.
#define PLUGIN_TEXT_MAX 4095
// Room for the plug-in's output: up to 4095 bytes of text.
#define PLUGIN_OUTPUT_SIZE 4096
// Every word takes at least one character and one separator.
#define PLUGIN_MAX_ARGS (PLUGIN_TEXT_MAX / 2 + 2)
// The plug-in area as the page names it.
#define PLUGIN_AREA APPLIANCE_HOME "/plugins/"
// A plug-in may install or fetch something; past this it is taken as hung.
#define PLUGIN_RUN_LIMIT_MS 60000

#define PLUGIN_STDOUT                                                          \
  "{\"type\":\"plugin\", \"data\": \"stdout\", \"buf\": \"%s\" }"
#define PLUGIN_SUCCESS "{\"type\":\"plugin\", \"data\": \"success\"}"
#define PLUGIN_ERROR "{\"type\":\"plugin\", \"data\": \"error\"}"

void system_reboot(void) {
  shell_run("systemd-run reboot", SYSTEMD_RUN_LIMIT_MS);
}

void system_poweroff(void) {
  shell_run("systemd-run poweroff", SYSTEMD_RUN_LIMIT_MS);
}

int inplace_update(char *out) {
  static char script[8192];
  static char line[sizeof script + 16];
  int rc = -1;
  // The fixed path needs no quoting; one under a test sysroot might.
  if (shell_word(script, sizeof script, path_update_script())) {
    snprintf(line, sizeof line, "systemd-run %s", script);
    rc = shell_run(line, SYSTEMD_RUN_LIMIT_MS);
  }
  return snprintf(out, OUT_BUF_SIZE,
                  "{\"type\":\"update_start\", \"data\": \"%d\"}", rc);
}

int get_dashboard(char *out) {
  run_event_hook_within("dashboard", DASHBOARD_LIMIT_MS);
  return snprintf(out, OUT_BUF_SIZE, "{\"type\":\"dashboard\"}");
}

static bool has_dotdot_segment(const char *path) {
  for (const char *p = path; (p = strstr(p, "..")) != nullptr; p += 2) {
    bool starts = p == path || p[-1] == '/';
    bool ends = p[2] == '\0' || p[2] == '/';
    if (starts && ends) return true;
  }
  return false;
}

// The run script of a plug-in directory inside the plug-in area, or false.
// The page names plug-ins under "/home/pi/plugins/"; that area is mapped to
// the appliance's plug-in directory (the same one unless KELP_SYSROOT is
// set). Anything outside it, or climbing out of it, is not a plug-in.
static bool plugin_run_script(char *script, size_t size, const char *dir) {
  const char *area = path_plugins_dir();
  const char *rest = nullptr;
  if (strncmp(dir, area, strlen(area)) == 0)
    rest = dir + strlen(area);
  else if (strncmp(dir, PLUGIN_AREA, strlen(PLUGIN_AREA)) == 0)
    rest = dir + strlen(PLUGIN_AREA);
  if (rest == nullptr || *rest == '\0' || has_dotdot_segment(rest))
    return false;
  int n = snprintf(script, size, "%s%s/run.sh", area, rest);
  return n > 0 && (size_t)n < size;
}

// Runs the script with the parameter words; the wait status, or -1.
static int run_plugin(const char *script, const char *params, const char *label,
                      char *output) {
  static char words_text[PLUGIN_TEXT_MAX + 1];
  static char *words[PLUGIN_MAX_ARGS];
  static const char *argv[PLUGIN_MAX_ARGS + 2];
  int count = 0;
  if (params != nullptr) {
    snprintf(words_text, sizeof words_text, "%s", params);
    count = split_words(words_text, words, PLUGIN_MAX_ARGS);
  }
  argv[0] = script;
  for (int i = 0; i < count; ++i)
    argv[i + 1] = words[i];
  argv[count + 1] = nullptr;
  struct child_output out = {output, PLUGIN_OUTPUT_SIZE, 0, '\0'};
  return child_run(argv, false, &out, PLUGIN_RUN_LIMIT_MS, label);
}

int activate_plugin(char *out, const char *dir, const char *params) {
  static char script[PLUGIN_TEXT_MAX * 2 + 16];
  static char output[PLUGIN_OUTPUT_SIZE];
  if (params != nullptr && *params == '\0') params = nullptr;
  if (strlen(dir) > PLUGIN_TEXT_MAX ||
      (params != nullptr && strlen(params) > PLUGIN_TEXT_MAX) ||
      !plugin_run_script(script, sizeof script, dir))
    return snprintf(out, OUT_BUF_SIZE, PLUGIN_ERROR);

  // Both come from the page: a line feed in them must not start a log
  // line of its own.
  static char shown_script[sizeof script];
  static char shown_params[PLUGIN_TEXT_MAX + 1];
  printable_text(shown_script, sizeof shown_script, script);
  printable_text(shown_params, sizeof shown_params, params ? params : "");
  fprintf(stderr, "plugin command: %s%s%s\n", shown_script, params ? " " : "",
          shown_params);
  output[0] = '\0';
  int status = run_plugin(script, params, shown_script, output);
  shell_run("sync", SYNC_LIMIT_MS);

  if (output[0] != '\0') {
    // The escaped output is at most six times the 4095 bytes; out_buf
    // holds it.
    static char escaped[PLUGIN_OUTPUT_SIZE * JSON_ESCAPED_MAX];
    json_escape_into(escaped, sizeof escaped, output);
    return snprintf(out, OUT_BUF_SIZE, PLUGIN_STDOUT, escaped);
  }
  return snprintf(out, OUT_BUF_SIZE,
                  status == 0 ? PLUGIN_SUCCESS : PLUGIN_ERROR);
}

int cmd_system_reboot(const struct cmd_args *, struct mg_connection *) {
  system_reboot();
  return 0;
}

int cmd_system_poweroff(const struct cmd_args *, struct mg_connection *) {
  system_poweroff();
  return 0;
}

int cmd_activate_plugin(const struct cmd_args *a, struct mg_connection *) {
  return activate_plugin(mpd.out_buf, a->value[0], a->value[1]);
}

int cmd_inplace_update(const struct cmd_args *, struct mg_connection *) {
  return inplace_update(mpd.out_buf);
}

int cmd_get_dashboard(const struct cmd_args *, struct mg_connection *) {
  return get_dashboard(mpd.out_buf);
}

// The password goes to MPD as a protocol argument at the next connect.
int cmd_set_mpdpass(const struct cmd_args *a, struct mg_connection *) {
  mpd_link_set_password(a->value[0]);
  return 0;
}
