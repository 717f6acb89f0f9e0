// kelp: the appliance's web front end. Start-up, options, the main loop
// (the web loop: HTTP, WebSockets, the programs kelp starts) beside the MPD
// thread, and the orderly stop on SIGTERM or SIGINT.
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include "albumart.h"
#include "child_process.h"
#include "collation.h"
#include "embedded_files.h"
#include "front_door.h"
#include "host_check.h"
#include "monotonic_clock.h"
#include "mpd_link.h"
#include "mpd_thread.h"
#include "nas.h"
#include "paths.h"
#include "shell_programs.h"
#include "state.h"
#include "thumb_cache.h"
#include "time_limits.h"

static int force_exit = 0;

static void bye(void) { force_exit = 1; }

// The process's one web server. It lives until exit, and on the error
// returns after binding it keeps its listening socket until then: freeing it
// there would run a last poll pass, which applies the idle stop.
static struct mg_server *server;

// Frees the start-up copies of the options and passes `status` on; every
// return from main goes through here. A failed start under socket
// activation answers the visits that started it, which would otherwise wait
// in the socket's queue and have systemd start the failing kelp again and
// again until its start limit ends the socket too.
static int leave(int status, char *webport, char *document_root,
                 char *run_as_user) {
  if (status != 0)
    mg_turn_away_waiting("kelp could not start; its log says why "
                         "(journalctl -u kelp.service).\n");
  free(webport);
  free(document_root);
  free(run_as_user);
  return status;
}

static void print_version(void) {
  printf("kelp  %d.%d.%d\n", 1, 2, 3);
  printf("Copyright (C) 2026 The kelp developers\n");
  printf("built " __DATE__ " " __TIME__ " (" __VERSION__ ")\n");
}

static void print_usage(const char *program) {
  fprintf(
      stderr,
      "Usage: %s [OPTION]...\n\n"
      " -h, --host <host>\t\tconnect to mpd at host [localhost]\n"
      " -p, --port <port>\t\tconnect to mpd at port [6600]\n"
      " -w, --webport [ip:]<port>\tlisten interface/port for webserver [8080]\n"
      " -u, --user <username>\t\tdrop priviliges to user after socket bind\n"
      " -i, --poll-interval-ms <ms>\t\tpolling interval msec [200]\n"
      " -a, --allow-host <name>[,...]\talso answer to these host names\n"
      " --idle-grace <seconds>\t\tstay this long with no page open [5]\n"
      " -c, --cache-dir <dir>\t\tkeep cover thumbnails there too\n"
      " -v, --version\t\t\tget version\n"
      " --help\t\t\t\tthis help\n",
      program);
}

static const struct option long_options[] = {
    {"host", required_argument, nullptr, 'h'},
    {"port", required_argument, nullptr, 'p'},
    {"webport", required_argument, nullptr, 'w'},
    {"user", required_argument, nullptr, 'u'},
    {"poll-interval-ms", required_argument, nullptr, 'i'},
    {"documentroot", required_argument, nullptr, 'd'},
    {"allow-host", required_argument, nullptr, 'a'},
    {"idle-grace", required_argument, nullptr, 'g'},
    {"cache-dir", required_argument, nullptr, 'c'},
    {"version", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'H'},
    {nullptr, 0, nullptr, 0},
};

// Under systemd the service's chores and its idle stop ask systemd through
// systemd-run, which only root may do; as another user each would be
// refused (and the idle stop retried on every pass). systemd sets
// INVOCATION_ID for every unit it starts.
static bool started_by_systemd(void) {
  return getenv("INVOCATION_ID") != nullptr;
}

// A whole number of seconds, at most a day; false for anything else.
static bool parse_grace(const char *text, int *ms) {
  char *end = nullptr;
  long seconds = strtol(text, &end, 10);
  if (*text < '0' || *text > '9' || *end != '\0' || seconds > 86400)
    return false;
  *ms = (int)seconds * 1000;
  return true;
}

// Set once SIGTERM or SIGINT has come: the monotonic time by which the
// process leaves, whatever is still open.
static long long stop_by;
static int signal_fd = -1;

static void on_stop_signal(void *) {
  struct signalfd_siginfo info;
  if (read(signal_fd, &info, sizeof info) != (ssize_t)sizeof info ||
      stop_by != 0) {
    mg_watch_fd(server, signal_fd, on_stop_signal, nullptr);
    return;
  }
  stop_by = monotonic_ms() + SHUTDOWN_LIMIT_MS;
  mg_going_away(server);
  child_terminate_all();
}

// SIGTERM (systemd's stop) and SIGINT end kelp in order: they are read on
// the loop from a signalfd, so they are blocked here, before any thread
// starts; programs start with an empty mask.
static void watch_stop_signals(void) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  signal_fd = signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd >= 0) mg_watch_fd(server, signal_fd, on_stop_signal, nullptr);
}

static void ask_stop_hook_on_loop(void *) { stop_hook_ask(); }

static void ask_stop_hook(struct mg_server *to) {
  if (to != nullptr) mg_post(to, ask_stop_hook_on_loop, nullptr);
}

// Stopping: the pages have their close frames and the programs SIGTERM;
// the loop goes on until both are gone, or the time is up.
static bool stopped(void) {
  if (stop_by == 0) return false;
  return (mg_client_count(server) == 0 && child_running() == 0) ||
         monotonic_ms() >= stop_by;
}

static void replace_copy(char **slot, const char *value) {
  free(*slot);
  *slot = strdup(value);
}

// libmpdclient turns every song's modification time into a time_t with
// mktime(), and glibc, when TZ is unset, stats /etc/localtime on each call to
// see whether it changed: one system call per song read, about half of
// what reading a long listing costs. Naming the same file in TZ makes glibc
// read it once. Child processes inherit the setting and read the same file.
static void pin_time_zone() {
  if (getenv("TZ") == nullptr) setenv("TZ", ":/etc/localtime", 0);
}

// How long a pass may wait: the poll interval, but a shorter interval than
// a second ends at the next change of second, so that the tick follows it
// at once. Otherwise the tick would come anywhere within an interval after
// it, at a phase that any request moves, and the pushes' gaps would wander
// between 1000 ms less and more than an interval.
// The coarse clock is the one time() reads: by the precise clock the
// second may have changed a few milliseconds before time() says so.
static int poll_wait(int interval_ms) {
  if (interval_ms >= 1000) return interval_ms;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  int to_next_second = 1000 - (int)(now.tv_nsec / 1000000);
  return to_next_second < interval_ms ? to_next_second : interval_ms;
}

int main(int argc, char **argv) {
  // Log lines reach the journal through pipes: keep each line whole and prompt.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  pin_time_zone();
  // systemd's own tools write to the journal directly when they find it on
  // their standard error (JOURNAL_STREAM), and the journal then records
  // their command line: the fstab editor's systemd-run would put the NAS
  // password there. Without it they write to kelp's standard error.
  unsetenv("JOURNAL_STREAM");
  int poll_interval_ms = 200;
  // Long enough for a page reload or a script's next request to find the
  // service still running; short enough that an idle appliance soon holds
  // nothing but systemd's socket.
  int idle_grace_ms = 5000;
  server = mg_create_server(nullptr, web_event_handler);
  // The compiled-in assets are answered from where they are, not copied.
  const void *assets_begin, *assets_end;
  embedded_bounds(&assets_begin, &assets_end);
  mg_set_static_memory(server, assets_begin, assets_end);
  char *webport = strdup("8080");
  char *document_root = strdup(DEFAULT_DOCUMENT_ROOT);
  char *run_as_user = nullptr;
  time_t last_tick = 0;

  atexit(bye);
  if (nas_read_fstab() < 0)
    return leave(1, webport, document_root, run_as_user);

  mpd.port = 6600;
  strcpy(mpd.host, "127.0.0.1");

  int opt;
  while ((opt = getopt_long(argc, argv, "h:p:w:u:i:d:a:c:v", long_options,
                            nullptr)) != -1) {
    switch (opt) {
    case 'h':
      strncpy(mpd.host, optarg, sizeof(mpd.host) - 1);
      mpd.host[sizeof(mpd.host) - 1] = '\0';
      break;
    case 'p': mpd.port = atoi(optarg); break;
    case 'w': replace_copy(&webport, optarg); break;
    case 'u': replace_copy(&run_as_user, optarg); break;
    case 'i':
      // A negative interval would make every wait fail at once and starve
      // the network; treat it as "do not wait".
      poll_interval_ms = atoi(optarg);
      if (poll_interval_ms < 0) poll_interval_ms = 0;
      break;
    case 'd': replace_copy(&document_root, optarg); break;
    case 'g':
      if (!parse_grace(optarg, &idle_grace_ms)) {
        fprintf(stderr,
                "%s: --idle-grace takes whole seconds (0 to 86400): %s\n",
                argv[0], optarg);
        return leave(1, webport, document_root, run_as_user);
      }
      break;
    case 'a':
      if (host_check_allow(optarg) < 0) {
        fprintf(stderr, "%s: too many or too long host names: %s\n", argv[0],
                optarg);
        return leave(1, webport, document_root, run_as_user);
      }
      break;
    case 'c':
      if (thumb_cache_open(optarg) < 0)
        fprintf(stderr, "%s: cannot use the cache directory %s\n", argv[0],
                optarg);
      break;
    case 'v':
      print_version();
      return leave(0, webport, document_root, run_as_user);
    default: // --help, an unknown option or a missing argument
      print_usage(argv[0]);
      return leave(1, webport, document_root, run_as_user);
    }
  }

  if (run_as_user != nullptr && started_by_systemd()) {
    fprintf(stderr,
            "%s: -u is for a kelp started by hand; under systemd the idle "
            "stop and the chores need root (systemd-run): remove it from "
            "KELP_OPTS\n",
            argv[0]);
    return leave(1, webport, document_root, run_as_user);
  }

  mg_set_option(server, "document_root", document_root);
  mg_set_idle_stop(server, idle_grace_ms, request_service_stop, nullptr);
  const char *err = mg_set_option(server, "listening_port", webport);
  if (err != nullptr) {
    fprintf(stderr, "Mongoose error: %s\n", err);
    return leave(1, webport, document_root, run_as_user);
  }
  if (run_as_user != nullptr) {
    err = mg_set_option(server, "run_as_user", run_as_user);
    free(run_as_user);
    run_as_user = nullptr;
    if (err != nullptr) {
      fprintf(stderr, "Mongoose error: %s\n", err);
      return leave(1, webport, document_root, run_as_user);
    }
  }

  // Before any thread starts: they all keep the stop signals blocked.
  watch_stop_signals();
  collation_prepare();
  if (albumart_start(server) < 0) {
    fprintf(stderr, "%s: cannot start the picture workers\n", argv[0]);
    return leave(1, webport, document_root, run_as_user);
  }
  child_watch_init(server);
  mpd_link_on_stopped(ask_stop_hook);
  mpd_thread_start(server);

  while (!force_exit && !stopped()) {
    mg_poll_server(server, stop_by != 0 ? 10 : poll_wait(poll_interval_ms));
    mpd_deadline_check();
    child_reap();
    time_t now = time(nullptr);
    // Inequality, not "later": a clock set back still ticks.
    if (now != last_tick) {
      last_tick = now;
      mpd_thread_tick();
    }
  }

  mpd_thread_stop();
  albumart_stop();
  thumb_cache_close();
  child_watch_end();
  mg_destroy_server(&server);
  if (signal_fd >= 0) close(signal_fd);
  return leave(0, webport, document_root, run_as_user);
}
