// Commands that act on the appliance: reboot, power off, plug-in runs, the
// in-place update and the dashboard refresh.
#include "device_commands.h"

#include <stdio.h>
#include <string.h>

#include "child_process.h"
#include "commands.h"
#include "json_emit.h"
#include "mpd_link.h"
#include "paths.h"
#include "shell_programs.h"
#include "state.h"
#include "text_check.h"
#include "web/uri.h"

// Directory and parameter texts longer than this are refused, not cut: a
// cut text would run a different plug-in or pass different arguments.
#define PLUGIN_TEXT_MAX 4095
// Room for the plug-in's output: up to 4095 bytes of text.
#define PLUGIN_OUTPUT_SIZE 4096
// Every word takes at least one character and one separator.
#define PLUGIN_MAX_ARGS (PLUGIN_TEXT_MAX / 2 + 2)
// The plug-in area as the page names it.
#define PLUGIN_AREA APPLIANCE_HOME "/plugins/"

#define PLUGIN_STDOUT                                                          \
  "{\"type\":\"plugin\", \"data\": \"stdout\", \"buf\": \"%s\" }"
#define PLUGIN_SUCCESS "{\"type\":\"plugin\", \"data\": \"success\"}"
#define PLUGIN_ERROR "{\"type\":\"plugin\", \"data\": \"error\"}"

// Each device command starts its programs and answers from their end; the
// handler's state lives in one record per command, freed with the answer.
struct device_run {
  struct command_job *job;
  int status;
  char output[PLUGIN_OUTPUT_SIZE];
  struct child_output out;
};

static struct device_run *new_run(struct command_job *job) {
  struct device_run *run = new device_run();
  run->job = job;
  return run;
}

static void answer(struct device_run *run, const char *text, int len) {
  struct command_job *job = run->job;
  delete run;
  command_reply(job, text, len);
}

static void answer_nothing(void *data, int) {
  answer(static_cast<struct device_run *>(data), nullptr, 0);
}

static void update_started(void *data, int status) {
  char reply[64];
  int len = inplace_update_reply(reply, sizeof reply, status);
  answer(static_cast<struct device_run *>(data), reply, len);
}

static void dashboard_written(void *data, int) {
  static const char reply[] = "{\"type\":\"dashboard\"}";
  answer(static_cast<struct device_run *>(data), reply, sizeof reply - 1);
}

int inplace_update_reply(char *out, size_t size, int status) {
  return snprintf(out, size, "{\"type\":\"update_start\", \"data\": \"%d\"}",
                  status);
}

// The fixed path needs no quoting; one under a test sysroot might.
static bool update_line(char *line, size_t size) {
  char script[8192];
  if (!shell_word(script, sizeof script, path_update_script())) return false;
  snprintf(line, size, "systemd-run %s", script);
  return true;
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
  if (rest == nullptr || *rest == '\0' || has_dot_dot_segment(rest))
    return false;
  int n = snprintf(script, size, "%s%s/run.sh", area, rest);
  return n > 0 && (size_t)n < size;
}

// Starts the script with the parameter words; `done` gets the wait status.
static void start_plugin(struct device_run *run, const char *script,
                         const char *params, child_done_fn done) {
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
  run->out = child_output{run->output, PLUGIN_OUTPUT_SIZE, 0, '\0'};
  // The time-out line shows the script as the log line before it does.
  char label[PLUGIN_TEXT_MAX * 2 + 16];
  printable_text(label, sizeof label, script);
  child_start(argv, false, &run->out, PLUGIN_RUN_LIMIT_MS, label, done, run);
}

int plugin_reply(char *out, const char *output, int status) {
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

static void plugin_synced(void *data, int) {
  struct device_run *run = static_cast<struct device_run *>(data);
  static char reply[OUT_BUF_SIZE];
  int len = plugin_reply(reply, run->output, run->status);
  answer(run, reply, len);
}

// "sync" runs whether or not the plug-in could be started.
static void plugin_ended(void *data, int status) {
  struct device_run *run = static_cast<struct device_run *>(data);
  run->status = status;
  shell_start("sync", SYNC_LIMIT_MS, plugin_synced, run);
}

void cmd_system_reboot(struct command_job *job, const struct cmd_args *) {
  shell_start("systemd-run reboot", SYSTEMD_RUN_LIMIT_MS, answer_nothing,
              new_run(job));
}

void cmd_system_poweroff(struct command_job *job, const struct cmd_args *) {
  shell_start("systemd-run poweroff", SYSTEMD_RUN_LIMIT_MS, answer_nothing,
              new_run(job));
}

void cmd_activate_plugin(struct command_job *job, const struct cmd_args *a) {
  static char script[PLUGIN_TEXT_MAX * 2 + 16];
  const char *dir = a->value[0];
  const char *params = a->value[1];
  if (params != nullptr && *params == '\0') params = nullptr;
  struct device_run *run = new_run(job);
  if (strlen(dir) > PLUGIN_TEXT_MAX ||
      (params != nullptr && strlen(params) > PLUGIN_TEXT_MAX) ||
      !plugin_run_script(script, sizeof script, dir)) {
    answer(run, PLUGIN_ERROR, (int)strlen(PLUGIN_ERROR));
    return;
  }
  // Both come from the page: a line feed in them must not start a log
  // line of its own.
  static char shown_script[sizeof script];
  static char shown_params[PLUGIN_TEXT_MAX + 1];
  printable_text(shown_script, sizeof shown_script, script);
  printable_text(shown_params, sizeof shown_params, params ? params : "");
  fprintf(stderr, "plugin command: %s%s%s\n", shown_script, params ? " " : "",
          shown_params);
  start_plugin(run, script, params, plugin_ended);
}

void cmd_inplace_update(struct command_job *job, const struct cmd_args *) {
  static char line[8192 + 16];
  struct device_run *run = new_run(job);
  if (!update_line(line, sizeof line)) {
    update_started(run, -1);
    return;
  }
  shell_start(line, SYSTEMD_RUN_LIMIT_MS, update_started, run);
}

void cmd_get_dashboard(struct command_job *job, const struct cmd_args *) {
  hook_start("dashboard", DASHBOARD_LIMIT_MS, dashboard_written, new_run(job));
}

// The password goes to MPD as a protocol argument at the next connect.
int cmd_set_mpdpass(const struct cmd_args *a, struct mg_connection *) {
  mpd_link_set_password(a->value[0]);
  return 0;
}
