// Programs started through /bin/sh: fixed command lines waited for within a
// time limit, the start-up pipelines read over popen, shell quoting of fixed
// paths, and the event script's hooks.
#include "shell_programs.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "child_process.h"
#include "paths.h"

int shell_run(const char *line, int limit_ms) {
  const char *argv[] = {"/bin/sh", "-c", line, nullptr};
  return child_run(argv, false, nullptr, limit_ms, line);
}

int shell_read(const char *line, char *field, int size, bool echo) {
  FILE *pipe = popen(line, "r");
  if (pipe == nullptr) return -1;
  // Each piece is read straight into the field, so no second copy of a
  // secret is left anywhere, and the last piece stays: fgets leaves the
  // field as it is when nothing more comes.
  field[0] = '\0';
  while (fgets(field, size, pipe) != nullptr) {
    if (echo) {
      fputs(field, stdout);
      fflush(stdout);
    }
  }
  // After a read error fgets leaves the field undefined.
  if (ferror(pipe)) field[0] = '\0';
  pclose(pipe);
  return 0;
}

// Characters that no shell gives a meaning to.
static bool shell_literal(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || strchr("/._-+,:@%", c) != nullptr;
}

bool shell_word(char *dst, size_t size, const char *word) {
  if (size == 0) return false;
  bool plain = *word != '\0';
  for (const char *p = word; *p != '\0'; ++p)
    if (!shell_literal(*p)) plain = false;
  size_t n = 0;
  auto put = [&](const char *s) {
    size_t len = strlen(s);
    if (n + len >= size) return false;
    memcpy(dst + n, s, len);
    n += len;
    return true;
  };
  bool ok = true;
  if (plain) {
    ok = put(word);
  } else {
    ok = put("'");
    for (const char *p = word; ok && *p != '\0'; ++p) {
      char one[2] = {*p, '\0'};
      ok = *p == '\'' ? put("'\\''") : put(one);
    }
    ok = ok && put("'");
  }
  dst[ok ? n : 0] = '\0';
  return ok;
}

// Without a sysroot this is exactly "/home/pi/misc/kelp_event.sh <event>";
// a sysroot with blanks or quotes in its name is quoted for the shell.
static bool hook_line(std::string *line, const char *event) {
  char script[4200];
  if (!shell_word(script, sizeof script, path_event_script())) return false;
  *line = std::string(script) + " " + event;
  return true;
}

void run_event_hook(const char *event) {
  std::string line;
  if (hook_line(&line, event)) shell_run(line.c_str(), EVENT_HOOK_LIMIT_MS);
}

static void ignore_end(void *, int) {}

void request_service_stop(void *, void (*answer)(void *token, int status),
                          void *token) {
  fputs("connection is nothing. stop kelp.\n", stderr);
  shell_start("systemd-run systemctl stop kelp", SYSTEMD_RUN_LIMIT_MS, answer,
              token);
}

void shell_start(const char *line, int limit_ms, child_done_fn done,
                 void *data) {
  const char *argv[] = {"/bin/sh", "-c", line, nullptr};
  child_start(argv, false, nullptr, limit_ms, line,
              done != nullptr ? done : ignore_end, data);
}

// The hooks' exit status is never looked at.
void hook_start(const char *event, int limit_ms, child_done_fn done,
                void *data) {
  std::string line;
  if (!hook_line(&line, event)) line = "false"; // ends at once, as a failure
  shell_start(line.c_str(), limit_ms, done, data);
}

static bool stop_hook_running;

static void stop_hook_ended(void *, int) { stop_hook_running = false; }

void stop_hook_ask(void) {
  if (stop_hook_running) return;
  stop_hook_running = true;
  hook_start("stop", EVENT_HOOK_LIMIT_MS, stop_hook_ended, nullptr);
}

bool host_is_local_name(const char *host) {
  return host == nullptr || strstr(host, ".local") != nullptr;
}

struct isolate_run {
  bool local_name;
  child_done_fn done;
  void *data;
};

static void isolate_ended(void *data, int status) {
  isolate_run *run = static_cast<isolate_run *>(data);
  child_done_fn done = run->done;
  void *done_data = run->data;
  delete run;
  if (done != nullptr) done(done_data, status);
}

static void after_isolate(void *data, int status) {
  isolate_run *run = static_cast<isolate_run *>(data);
  if (run->local_name) {
    isolate_ended(run, status);
    return;
  }
  hook_start("stop-avahi", EVENT_HOOK_LIMIT_MS, isolate_ended, run);
}

void isolate_start(bool local_name, child_done_fn done, void *data) {
  hook_start("isolate", EVENT_HOOK_LIMIT_MS, after_isolate,
             new isolate_run{local_name, done, data});
}
