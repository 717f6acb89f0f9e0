// The appliance around kelp for the device tests: a sysroot with the
// recording event script, plug-in run scripts and an fstab, and the
// recording fakes of systemd-run, sync, reboot and poweroff first on PATH
// (recorder.h).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kelp_process.h"
#include "recorder.h"
#include "ws_client.h"

struct DeviceWorld {
  KelpProcess kelp;
  EventScript events{kelp.dir() + "/sysroot"};

  // Installs the event script; nothing runs yet.
  DeviceWorld();

  std::string sysroot() const { return kelp.dir() + "/sysroot"; }
  std::string plugins() const { return sysroot() + "/home/pi/plugins"; }

  // Starts kelp with `args` (MPD address etc.) and the fakes.
  bool start(const std::vector<std::string> &args,
             const std::vector<std::pair<std::string, std::string>> &env = {});

  // The event script as `body` (after "#!/bin/sh") for the one event or
  // hook selector `first` (its first argument), exiting 0 for any other.
  void set_event_script_for(const std::string &first, const std::string &body);
  std::string misc() const { return sysroot() + "/home/pi/misc/"; }
  // $SYSROOT/home/pi/plugins/<name>/run.sh with `body` after "#!/bin/sh".
  void add_plugin(const std::string &name, const std::string &body);
  // A plug-in whose run script only records its calls.
  void add_recording_plugin(const std::string &name);
  std::vector<std::string> plugin_calls(const std::string &name) const;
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
