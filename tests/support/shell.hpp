// Runs a shell command line and keeps what it wrote to standard output (redirect standard error in
// the command when it matters). Every command comes from paths and values the test made itself.
#pragma once

#include <string>

namespace quorvane::testing {

struct ShellResult {
  int status = -1;  // the exit status; -1 when it could not start or did not exit normally
  std::string output;
};

ShellResult run_shell(const std::string& command);

}  // namespace quorvane::testing
