// Recording stand-ins for the appliance's programs: the event script, the
// system commands put first on kelp's PATH and the scripts that tests hand
// to kelp. Every recorder writes one line per call, each argument in
// brackets, "[a b][c]", so that argument boundaries show; a call without
// arguments records an empty line, one with a single empty argument "[]".
#pragma once

#include <string>
#include <vector>

// Shell command that appends the line for the script's "$@" to `log`.
std::string record_call_sh(const std::string &log);

// The lines recorded in `log` so far, oldest first (none when it does not
// exist).
std::vector<std::string> recorded_calls(const std::string &log);

// Writes the recording stand-in for the program `name` to <dir>/bin/<name>.
// It records each call in <dir>/fakes/<name>.log and exits with the number
// in <dir>/fakes/<name>.status (0 when absent); while <dir>/fakes/<name>.exec
// exists it runs its arguments instead, as the unit systemd-run starts
// would, and returns their status.
bool write_fake_program(const std::string &dir, const std::string &name);

// The appliance's event script <sysroot>/home/pi/misc/kelp_event.sh as a
// recorder: each call is recorded in events.log next to it, then the script
// prints the bytes set with set_output() (nothing until then).
class EventScript {
public:
  explicit EventScript(const std::string &sysroot);

  bool install() const;
  void remove() const;
  // Bytes that every run prints from now on.
  void set_output(const std::string &bytes) const;

  // Every call recorded so far, oldest first.
  std::vector<std::string> calls() const;
  // The calls other than "[stop]", which every tick runs while MPD is
  // stopped.
  std::vector<std::string> calls_but_stop() const;
  // Forgets the calls recorded so far.
  void clear() const;
  // Number of runs that wrote all their output (a run stopped by a closed
  // pipe does not count).
  int finished() const;

private:
  std::string misc_;
};
