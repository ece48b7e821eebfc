// The agent's command line. With no arguments it runs as the service; the options are operator
// commands that run once and exit: help, version, status, retry and the pre-flight check.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::agent {

struct Command {
  enum class Kind { run, help, version, status, retry, retry_failed, check, withdraw, release };
  Kind kind = Kind::run;
  bool json = false;                // --status --json, --check --json
  std::vector<std::string> skills;  // --retry, --withdraw, --release SKILL...; --status [NAME] SKILL
  std::string instance;             // --status NAME: the fleet instance portfolio-agent@NAME
};

// A command line that names no command, or names one wrongly; what() is one line.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Command parse_command_line(const std::vector<std::string>& args);

// The text of --help and --version of `program` (portfolio-agent or portfolio-agent-fleet), which
// they name; --help lists every variable and setting the agent reads, from their declarations.
std::string help_text(std::string_view program = "portfolio-agent");
// The agent's, the shared library's and the build's versions.
std::string version_text(std::string_view program = "portfolio-agent");

// Runs an operator command (anything but Kind::run) for the agent beside this executable.
int run_command(const Command& command, std::string_view program = "portfolio-agent");

}  // namespace quorvane::agent
