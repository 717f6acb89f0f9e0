// The appliance around kelp for the device tests: a sysroot with a recording
// event script, plug-in run scripts and an fstab, and a recording
// systemd-run first on PATH. Recorders write one line per call with every
// argument in brackets, "[a b][c]", so argument boundaries show.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kelp_process.h"
#include "ws_client.h"

// Single-quoted for /bin/sh.
std::string sh_quote(const std::string &text);

struct DeviceWorld {
  KelpProcess kelp;

  // Writes the event script and the systemd-run recorder; nothing runs yet.
  DeviceWorld();

  std::string sysroot() const { return kelp.dir() + "/sysroot"; }
  std::string plugins() const { return sysroot() + "/home/pi/plugins"; }

  // Starts kelp with `args` (MPD address etc.), the fakes of the runner for
  // sync, reboot and poweroff, and our own systemd-run.
  bool start(const std::vector<std::string> &args,
             const std::vector<std::pair<std::string, std::string>> &env = {});

  // Event script: each call is recorded, then prints these bytes.
  void set_event_output(const std::string &bytes);
  // Recorded event script calls, except the "stop" hook that every tick
  // runs while MPD is stopped.
  std::vector<std::string> event_calls() const;
  // Number of event script runs that wrote all their output (a writer
  // stopped by a closed pipe does not count).
  int events_finished() const;
  void remove_event_script();
  void install_event_script();

  // $SYSROOT/home/pi/plugins/<name>/run.sh with `body` after "#!/bin/sh".
  void add_plugin(const std::string &name, const std::string &body);
  void write_fstab(const std::string &text);

  // systemd-run: exits with `status`; with `exec_rest` it then runs its
  // arguments as the unit would (the fstab editor), its status returned.
  void set_systemd_run(int status, bool exec_rest = false);
  // Recorded systemd-run calls, except the idle stop's "systemctl stop".
  std::vector<std::string> systemd_run_calls() const;
};

// Sends `command`, then "MPD_API_GET_MPDHOST" as a marker (answered in every
// link state, after the command has run), and returns the messages between
// them other than the link's pushes and connection errors. When the marker
// does not come back in time the list ends with "<no marker>".
std::vector<std::string> replies_to(WsClient &page, const std::string &command,
                                    int timeout_ms = 5000);
