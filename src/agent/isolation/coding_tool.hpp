// Runs the `claude` coding tool for a build or an instruction, or any other command of a build: with
// the few variables a build needs and none of the agent's credentials, inside the build sandbox the
// agent chose at start, with a home of its own made fresh for each run.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/egress/gateway.hpp"
#include "agent/isolation/build_bound.hpp"
#include "agent/isolation/sandbox.hpp"
#include "quorvane/process/process.hpp"

namespace quorvane::agent {

// The sandbox should have run the command but could not start (or was never usable). The command did
// not run unsandboxed.
class SandboxError : public process::StartError {
 public:
  using process::StartError::StartError;
};

struct CodingToolSetup {
  SandboxChoice sandbox;  // off unless configured
  SandboxLayout layout;
  DiskBound disk{};       // what a sandboxed run may write
  // Set over the tool's environment after its filter: --check's runs against a stand-in API. Empty
  // for builds.
  config::Environment env_overrides = {};
};

// Why the sign-in a run left (`fresh`) may not replace the operator's copy (`kept`), or nothing when it
// is the same account's renewal: the same account and organisation fields, a later expiry, and no key
// the operator's copy has not.
std::optional<std::string> renewal_refusal(const std::string& kept, const std::string& fresh);

// An agent's own places for the sandbox: what a build must not see (its directory, its projects, its
// state file's directory, named as the agent names them) and where each run's home is made (beside the
// state file, so hidden with it and writable wherever the agent is).
struct AgentPlaces {
  std::vector<std::filesystem::path> hidden;
  std::filesystem::path run_root;
};
AgentPlaces agent_places(const std::filesystem::path& base_dir, const std::filesystem::path& projects_dir,
                         const std::filesystem::path& state_file);

// The setup as the service makes it: the `build_sandbox` setting (unset means required), the agent's
// directories (`agent_dirs`: its directory, its projects, its state file's directory), the service
// user's home and the .env of the working directory hidden, each run's home made below `run_root`;
// bwrap probed once with the full argument list against a scratch project.
CodingToolSetup plan_coding_tool(const std::vector<std::filesystem::path>& agent_dirs,
                                 const std::filesystem::path& run_root, const std::string& build_sandbox);

// plan_coding_tool, then logs once which sandbox it uses and why: the setup the service passes to every
// run.
CodingToolSetup configure_coding_tool(const std::vector<std::filesystem::path>& agent_dirs,
                                      const std::filesystem::path& run_root, const std::string& build_sandbox);

// Runs `argv` once inside the sandbox of `bwrap` and `layout` in a scratch project: nothing when it
// works, otherwise bwrap's own words (or why the run could not be prepared).
std::optional<std::string> probe_sandbox(const std::filesystem::path& bwrap, const SandboxLayout& layout);

// Runs `argv` (argv[0] looked up on the agent's PATH: missing, it throws process::ProgramNotFound) in
// `project_dir` inside the sandbox of `tool`, with the coding tool's environment and a fresh home.
// Throws SandboxError when the sandbox cannot start, and whatever process::run throws.
process::Result run_sandboxed(const CodingToolSetup& tool, const std::filesystem::path& project_dir,
                              std::vector<std::string> argv, process::Duration timeout,
                              std::size_t capture_limit = std::size_t{1} << 20);

// run_sandboxed with "claude" and `args`.
process::Result run_coding_tool(const CodingToolSetup& tool, const std::filesystem::path& project_dir,
                                const std::vector<std::string>& args, process::Duration timeout);

// The Messages API as a sandboxed run sees it: the run's budget, enforced by the agent's gateway, and
// what passed through it.
struct ModelGate {
  std::optional<double> budget_usd;
  egress::RunTally tally;
  bool metered = false;  // the run went through the gateway (not so without a sandbox)
};

// The same, counting what the run's model calls cost as they pass (`gate`).
process::Result run_coding_tool(const CodingToolSetup& tool, const std::filesystem::path& project_dir,
                                const std::vector<std::string>& args, process::Duration timeout, ModelGate& gate);

}  // namespace quorvane::agent
