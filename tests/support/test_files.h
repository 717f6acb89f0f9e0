// Files and directories of the tests: every test works in a temporary
// directory of its own, and writes and reads its fixtures with these.
#pragma once

#include <string>
#include <vector>

// A new directory "<TMPDIR or /tmp>/<prefix>-XXXXXX"; "" when none could be
// made.
std::string make_test_dir(const std::string &prefix);
// Removes `dir` and everything below it, unless KELP_KEEP_TEST_DIRS is set
// in the environment (to look at what a failed test left behind).
void remove_test_dir(const std::string &dir);

// Writes `text` to `path`, creating parent directories; `mode` as for chmod.
bool write_test_file(const std::string &path, const std::string &text,
                     int mode = 0644);
// The whole content of `path`, or "" if it cannot be read.
std::string read_test_file(const std::string &path);

// Single-quoted for /bin/sh.
std::string sh_quote(const std::string &text);

// Runs `argv` without a shell and returns its standard output; kills it
// after `timeout_ms`. `status` (when given) gets the exit status, -1 on
// time-out.
std::string run_program(const std::vector<std::string> &argv, int timeout_ms,
                        int *status = nullptr);
