/*
 * Runs a command line through popen and gathers its standard output until end of file.
 */
#include "support/shell.hpp"

#include <sys/wait.h>

#include <cstdio>

namespace quorvane::testing {

ShellResult run_shell(const std::string& command) {
  ShellResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
  const int status = ::pclose(pipe);
  // pclose gives a wait status, so a shell killed by a signal yields -1.
  result.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace quorvane::testing
