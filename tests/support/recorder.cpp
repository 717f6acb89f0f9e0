/*
 * Generates small shell scripts that log their calls, and reads those logs back. The scripts and
 * the tests share state only through files: a script appends to its log and looks up its output,
 * exit status or exec switch at each run, so a test can change the behaviour without writing the
 * script again.
 */
#include "recorder.h"

#include <stdio.h>

#include <filesystem>
#include <sstream>

#include "test_files.h"

std::string record_call_sh(const std::string &log) {
  // The braces put the whole line under one redirection, and printf gets the argument as data, so
  // a "%" in it is not taken as a format.
  return "{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; } >> " +
         sh_quote(log);
}

std::vector<std::string> recorded_calls(const std::string &log) {
  std::vector<std::string> lines;
  std::istringstream in(read_test_file(log));
  std::string line;
  while (std::getline(in, line))
    lines.push_back(line);
  return lines;
}

bool write_fake_program(const std::string &dir, const std::string &name) {
  std::string base = dir + "/fakes/" + name;
  std::error_code ec;
  // The shell creates a missing log file but not its directory.
  std::filesystem::create_directories(dir + "/fakes", ec);
  // In exec mode leading words that start with "-" are dropped: "--unit=x prog -v" runs "prog -v".
  // exec replaces the shell, so the program's status becomes the script's.
  return write_test_file(
      dir + "/bin/" + name,
      "#!/bin/sh\n" + record_call_sh(base + ".log") + "\n" + "[ -f " +
          sh_quote(base + ".exec") +
          " ] && {\n"
          "  while [ $# -gt 0 ] && [ \"${1#-}\" != \"$1\" ]; do shift; done\n"
          "  exec \"$@\"\n}\n" +
          "s=$(cat " + sh_quote(base + ".status") + " 2>/dev/null)\n" +
          "exit \"${s:-0}\"\n",
      0755);
}

EventScript::EventScript(const std::string &sysroot)
    : misc_(sysroot + "/home/pi/misc/") {}

bool EventScript::install() const {
  // "done" is appended only if cat succeeds; a missing events.out or a closed pipe makes it fail.
  return write_test_file(misc_ + "kelp_event.sh",
                         "#!/bin/sh\n" + record_call_sh(misc_ + "events.log") +
                             "\n" + "cat " + sh_quote(misc_ + "events.out") +
                             " 2>/dev/null &&\n" + "  echo done >> " +
                             sh_quote(misc_ + "events.done") + "\n",
                         0755);
}

void EventScript::remove() const {
  ::remove((misc_ + "kelp_event.sh").c_str());
}

void EventScript::set_output(const std::string &bytes) const {
  write_test_file(misc_ + "events.out", bytes);
}

std::vector<std::string> EventScript::calls() const {
  return recorded_calls(misc_ + "events.log");
}

std::vector<std::string> EventScript::calls_but_stop() const {
  std::vector<std::string> calls;
  for (auto &line : this->calls())
    if (line != "[stop]") calls.push_back(line);
  return calls;
}

// Leaves events.done alone, so finished() keeps counting across a clear().
void EventScript::clear() const { ::remove((misc_ + "events.log").c_str()); }

int EventScript::finished() const {
  return (int)recorded_calls(misc_ + "events.done").size();
}
