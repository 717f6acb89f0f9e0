// Runs the real kelp binary for a test: in a fresh temporary directory, with
// stdout and stderr captured to files, fake system commands first on PATH and
// a free loopback port. The destructor always kills what it started.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_files.h"

struct KelpOptions {
  // Arguments after the program name. Unless `listen` is false, the runner
  // appends "-w 127.0.0.1:PORT" with a free port of its choosing.
  std::vector<std::string> args;
  // Extra environment, NAME and value; overrides the inherited environment.
  // KELP_SYSROOT defaults to <dir>/sysroot (holding only an empty
  // etc/fstab; add files there before start()) so that the
  // binary never touches the machine's /etc/fstab or /home/pi.
  std::vector<std::pair<std::string, std::string>> env;
  // Add "-w 127.0.0.1:PORT" and wait until that port accepts connections.
  bool listen = true;
  // 1 or 2: pre-bind that many listening sockets on 127.0.0.1 and pass them
  // as descriptors 3 (and 4) with LISTEN_FDS and LISTEN_PID set to the
  // child's own pid, as systemd does. port() is the first socket's port. No
  // -w is added; the runner waits until the first socket accepts.
  int activation_sockets = 0;
  // Commands replaced by recording fakes (write_fake_program in
  // recorder.h) put first on PATH; see fake_calls.
  std::vector<std::string> fakes = {"systemd-run", "sync", "reboot",
                                    "poweroff"};
  // Program (and its arguments) that runs kelp, e.g.
  // {"systemd-socket-activate", "-l", "127.0.0.1:PORT"}: the child execs
  // wrapper..., launcher..., KELP_BINARY, args... (looked up on PATH; the
  // launcher is kelp_launcher()).
  std::vector<std::string> wrapper;
  // Longest wait for the listener in start().
  int ready_timeout_ms = 5000;
};

// Result of a run to completion (option tests).
struct KelpRun {
  int status = -1;        // exit status; 128+signal if killed; -1 if not run
  bool timed_out = false; // had to be killed at the time-out
  std::string out;        // everything written to stdout
  std::string err;        // everything written to stderr
};

class KelpProcess {
public:
  // Creates the temporary directory (dir()) and the fakes; starts nothing.
  KelpProcess();
  // Kills the process group (SIGTERM, then SIGKILL) and removes dir(),
  // unless KELP_KEEP_TEST_DIRS is set in the environment. A sanitizer
  // report from any kelp run here fails the current test.
  ~KelpProcess();
  KelpProcess(const KelpProcess &) = delete;
  KelpProcess &operator=(const KelpProcess &) = delete;

  // Starts kelp. Returns true once it runs and, when listening, accepts on
  // port(); false if it could not start, exited early or never accepted
  // (the captured output then tells why). Retries a few times with a new
  // port when the chosen one was taken meanwhile.
  bool start(const KelpOptions &options = {});

  // The test's own temporary directory; the child's working directory.
  const std::string &dir() const { return dir_; }
  // The loopback port kelp listens on (0 before start, or without listener).
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Captured output so far.
  std::string out() const;
  std::string err() const;
  // Waits until `text` has appeared at least `count` times in stdout or in
  // stderr (counted separately, the larger count wins). False on time-out.
  bool wait_for_output(const std::string &text, int timeout_ms,
                       int count = 1) const;
  // Number of occurrences of `text` in stdout plus stderr.
  int count_output(const std::string &text) const;
  // Everything a sanitized kelp has reported so far ("" when clean).
  std::string sanitizer_reports() const;

  // Lines recorded by the fake `name`, one per call in the format of
  // recorder.h (e.g. "[systemctl][stop][kelp]").
  std::vector<std::string>
  fake_calls(const std::string &name = "systemd-run") const;
  // Exit status that the fake `name` returns from now on (default 0).
  void set_fake_status(const std::string &name, int status);
  // Whether the fake `name` from now on runs its arguments after recording
  // them, as systemd-run starts its unit (default false).
  void set_fake_runs_arguments(const std::string &name, bool run);

  // True while the child has not exited.
  bool running();
  // Waits at most `timeout_ms` for the child to exit; its status, or none.
  std::optional<int> wait_exit(int timeout_ms);
  // SIGTERM, then SIGKILL after `timeout_ms`; returns the exit status
  // (128+signal when ended by a signal).
  int stop(int timeout_ms = 3000);

private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::optional<int> status_;
};

// Runs kelp with `args` until it exits (e.g. -v, --help, a bind failure) and
// returns its status and output; kills it after `timeout_ms`. No -w is added.
KelpRun
run_kelp(const std::vector<std::string> &args, int timeout_ms = 5000,
         const std::vector<std::pair<std::string, std::string>> &env = {});

// The program (and its arguments) that every kelp started here runs under:
// KELP_LAUNCHER from the environment split at spaces, e.g.
// "qemu-aarch64-static -L /" for the tests of a cross build, which ctest
// sets. Empty (kelp runs directly) when unset or empty.
std::vector<std::string> kelp_launcher();

// True when kelp runs under a launcher, that is under a user-mode emulator:
// the tests relax their time bounds there (see emulated_ms) and allow for
// what the emulator does differently.
bool under_emulation();

// A time bound for a wait on kelp: `ms` natively, ten times that under
// emulation, where kelp runs tens of times slower than on its processor.
int emulated_ms(int ms);

// A loopback TCP port that was free a moment ago.
int free_loopback_port();

// A TCP connection to 127.0.0.1:port (blocking, close-on-exec), or -1.
int connect_loopback_port(int port);

// Waits until 127.0.0.1:port accepts a TCP connection. False on time-out.
bool wait_port_open(int port, int timeout_ms);
