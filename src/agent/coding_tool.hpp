// Runs the `claude` coding tool for a build or an instruction: with the agent's environment minus its
// credentials, and inside the build sandbox the agent chose at start.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/sandbox.hpp"
#include "quorvane/process/process.hpp"

namespace quorvane::agent {

// The sandbox should have run the tool but could not start (or was never usable). The tool did not
// run unsandboxed.
class SandboxError : public process::StartError {
 public:
  using process::StartError::StartError;
};

struct CodingToolSetup {
  SandboxChoice sandbox;  // off unless configured
  SandboxLayout layout;
};

// Chooses the sandbox from the `build_sandbox` setting (probing bwrap once), hides `agent_dirs` (the
// agent's directory, its projects, its state file's directory), the service user's credentials and
// the .env of the working directory, and logs once which sandbox it uses and why.
void configure_coding_tool(const std::vector<std::filesystem::path>& agent_dirs, const std::string& build_sandbox);

// Sets the configuration directly (tests).
void set_coding_tool_setup(CodingToolSetup setup);
CodingToolSetup coding_tool_setup();

// Runs `argv` in `project_dir` as the coding tool runs: the same environment, the same sandbox. argv[0]
// is looked up on the agent's PATH (unless it holds a "/"): missing, it throws process::ProgramNotFound.
// Throws SandboxError when bwrap cannot start, and whatever process::run throws.
process::Result run_sandboxed(const std::filesystem::path& project_dir, std::vector<std::string> argv,
                              process::Duration timeout, std::size_t capture_limit = std::size_t{1} << 20);

// Runs "claude" with `args` in `project_dir`. The tool is looked up on the agent's PATH first:
// missing, it throws process::ProgramNotFound. Throws SandboxError when bwrap cannot start, and
// whatever process::run throws.
process::Result run_coding_tool(const std::filesystem::path& project_dir, const std::vector<std::string>& args,
                                process::Duration timeout);

}  // namespace quorvane::agent
